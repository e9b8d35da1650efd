/*
 * Holds a description of an articulated model (bodies, joints, coordinates, markers) and turns it
 * into a Simbody multibody system. Joints are added from ground outwards; the build then makes one
 * mobilized body per joint and stores its index in the child body, and that index is how
 * transforms and coordinate values are later found in a state. Scaling edits the description and
 * rebuilds, because masses and joint frames reach Simbody only during a build. A rebuild replaces
 * the system, its subsystem handles and the default state together, so states taken earlier no
 * longer fit.
 */
#include <simmodel/model.h>

#include <atomic>
#include <stdexcept>

namespace simmodel {

const SimTK::MobilizedBody& Body::mobilizedBody() const {
    return model_->matterSubsystem().getMobilizedBody(index_);
}

// The state must be realized to Position. The result maps points from the body frame to ground.
const SimTK::Transform& Body::transformInGround(const SimTK::State& state) const {
    return mobilizedBody().getBodyTransform(state);
}

void Coordinate::setRange(double min, double max) {
    // The negated test also refuses NaN bounds, which min > max would let through. Equal bounds
    // are accepted.
    if (!(min <= max)) throw std::invalid_argument("coordinate " + name_ + ": range minimum above maximum");
    rangeMin_ = min;
    rangeMax_ = max;
}

double Coordinate::value(const SimTK::State& state) const {
    return joint_->child().mobilizedBody().getOneQ(state, qIndex_);
}

// Setting a q invalidates the Position stage, so call realizePosition() before reading any
// transform.
void Coordinate::setValue(SimTK::State& state, double value) const {
    joint_->child().mobilizedBody().setOneQ(state, qIndex_, value);
}

SimTK::Transform FrameOffset::transform() const {
    SimTK::Rotation r;
    // The three angles are in radians: a turn about x, then about the turned y, then about the
    // newest z.
    r.setRotationToBodyFixedXYZ(orientation);
    return SimTK::Transform(r, location);
}

Joint::Joint(Kind kind, std::string name, Body& parent, const FrameOffset& inParent, Body& child,
             const FrameOffset& inChild)
    : kind_(kind), name_(std::move(name)), parent_(&parent), child_(&child), inParent_(inParent),
      inChild_(inChild) {
    // A ball has three angles and a pin one. A ball joint named shoulder gets shoulder_coord_0 to
    // shoulder_coord_2, numbered as the q's of its mobilizer.
    const int n = kind == Kind::Ball ? 3 : 1;
    for (int i = 0; i < n; ++i) {
        coordinates_.push_back(std::unique_ptr<Coordinate>(
            new Coordinate(*this, name_ + "_coord_" + std::to_string(i), i)));
    }
}

Model::Model(std::string name)
    : name_(std::move(name)), ground_(new Body(*this, "ground", 0.0, SimTK::Vec3(0), SimTK::Inertia(0))) {
    // Ground is not in bodies_, so the build neither asks it for a joint nor gives it an index; it
    // is set once here.
    ground_->index_ = SimTK::GroundIndex;
}

Model::~Model() = default;

Body& Model::addBody(const std::string& name, double mass, const SimTK::Vec3& massCenter,
                     const SimTK::Inertia& inertia) {
    // findBody() does not search ground, so its name is compared separately.
    if (name == ground_->name() || findBody(name)) throw std::invalid_argument("duplicate body " + name);
    bodies_.push_back(std::unique_ptr<Body>(new Body(*this, name, mass, massCenter, inertia)));
    // Each body is held by its own pointer, so this reference stays valid as the vector grows;
    // joints and markers store such addresses.
    return *bodies_.back();
}

Joint& Model::addBallJoint(const std::string& name, Body& parent, const FrameOffset& inParent, Body& child,
                           const FrameOffset& inChild) {
    return addJoint(Joint::Kind::Ball, name, parent, inParent, child, inChild);
}

Joint& Model::addPinJoint(const std::string& name, Body& parent, const FrameOffset& inParent, Body& child,
                          const FrameOffset& inChild) {
    return addJoint(Joint::Kind::Pin, name, parent, inParent, child, inChild);
}

Joint& Model::addJoint(Joint::Kind kind, const std::string& name, Body& parent, const FrameOffset& inParent,
                       Body& child, const FrameOffset& inChild) {
    // A body is in the tree if it is ground or the child of some joint.
    const auto hangs = [&](const Body& b) {
        if (&b == ground_.get()) return true;
        for (const auto& j : joints_)
            if (&j->child() == &b) return true;
        return false;
    };
    for (const auto& j : joints_)
        if (j->name() == name) throw std::invalid_argument("duplicate joint " + name);
    // Requiring a parent already in the tree, and below a child not yet in it, keeps joints_ in
    // parent-first order and rules out loops.
    if (!hangs(parent)) throw std::invalid_argument("joint " + name + ": parent " + parent.name() + " is not in the tree");
    if (&child == ground_.get() || hangs(child))
        throw std::invalid_argument("joint " + name + ": child " + child.name() + " already has a joint");
    joints_.push_back(std::unique_ptr<Joint>(new Joint(kind, name, parent, inParent, child, inChild)));
    return *joints_.back();
}

Marker& Model::addMarker(const std::string& name, const Body& body, const SimTK::Vec3& location) {
    if (findMarker(name)) throw std::invalid_argument("duplicate marker " + name);
    markers_.push_back(std::make_unique<Marker>(Marker{name, &body, location}));
    return *markers_.back();
}

// Returns null for an unknown name and also for ground, so ground can be neither scaled nor used
// as an orientation target.
const Body* Model::findBody(const std::string& name) const {
    for (const auto& b : bodies_)
        if (b->name() == name) return b.get();
    return nullptr;
}

const Marker* Model::findMarker(const std::string& name) const {
    for (const auto& m : markers_)
        if (m->name == name) return m.get();
    return nullptr;
}

// The order is that of the joints as added, then the index within each joint. The pointers lead
// into the joints, not the Simbody system, so they survive a rebuild.
std::vector<const Coordinate*> Model::coordinates() const {
    std::vector<const Coordinate*> out;
    for (const auto& j : joints_)
        for (int i = 0; i < j->numCoordinates(); ++i) out.push_back(&j->coordinate(i));
    return out;
}

void Model::buildSystem() {
    // This check runs before anything is created, so a body without a joint leaves an earlier
    // system in place.
    for (const auto& b : bodies_) {
        bool jointed = false;
        for (const auto& j : joints_) jointed = jointed || &j->child() == b.get();
        if (!jointed) throw std::logic_error("body " + b->name() + " has no joint");
    }
    auto system = std::make_unique<SimTK::MultibodySystem>();
    auto matter = std::make_unique<SimTK::SimbodyMatterSubsystem>(*system);
    auto forces = std::make_unique<SimTK::GeneralForceSubsystem>(*system);
    SimTK::Force::UniformGravity(*forces, *matter, gravity_);
    // Joints were added parent first, so each parent is mobilised before its child.
    for (const auto& j : joints_) {
        const Body& child = j->child();
        // The body keeps its inertia about the mass centre, while Simbody wants it about the body
        // origin. The shift adds the parallel-axis term: 0.5 kg at (0, 0.1, 0) adds 0.5 · 0.1² =
        // 0.005 to Ixx and Izz.
        const SimTK::Body::Rigid massProps(
            SimTK::MassProperties(child.mass(), child.massCenter(), child.inertia().shiftFromMassCenter(child.massCenter(), child.mass())));
        const SimTK::MobilizedBody& parentMobod = matter->getMobilizedBody(j->parent().index_);
        SimTK::MobilizedBodyIndex index;
        if (j->kind() == Joint::Kind::Ball) {
            index = SimTK::MobilizedBody::Ball(matter->updMobilizedBody(parentMobod.getMobilizedBodyIndex()),
                                               j->inParent().transform(), massProps, j->inChild().transform())
                        .getMobilizedBodyIndex();
        } else {
            index = SimTK::MobilizedBody::Pin(matter->updMobilizedBody(parentMobod.getMobilizedBodyIndex()),
                                              j->inParent().transform(), massProps, j->inChild().transform())
                        .getMobilizedBodyIndex();
        }
        // Body and Coordinate look up their mobilizer through this index, so it must be renewed at
        // every build.
        j->child_->index_ = index;
    }
    // Old handles go before their system, as stack-held ones would.
    matter_.reset();
    forces_.reset();
    system_ = std::move(system);
    matter_ = std::move(matter);
    forces_ = std::move(forces);
    // Simbody has no default state to hand out until the topology is realized.
    system_->realizeTopology();
    defaultState_ = system_->getDefaultState();
    // With quaternions a ball would have four q's, and its three coordinates would no longer match
    // them. The switch invalidates the Model stage, hence the realizeModel() after it.
    matter_->setUseEulerAngles(defaultState_, true);
    system_->realizeModel(defaultState_);
}

const SimTK::State& Model::initializeState() {
    // An existing system is reused, so joints or bodies added since the last build need an
    // explicit buildSystem().
    if (!system_) buildSystem();
    system_->realize(defaultState_, SimTK::Stage::Position);
    return defaultState_;
}

const SimTK::MultibodySystem& Model::multibodySystem() const {
    if (!system_) throw std::logic_error("model " + name_ + " has no system; build it first");
    return *system_;
}

const SimTK::SimbodyMatterSubsystem& Model::matterSubsystem() const {
    // Called only for its throw when nothing has been built.
    multibodySystem();
    return *matter_;
}

void Model::realizePosition(const SimTK::State& state) const {
    multibodySystem().realize(state, SimTK::Stage::Position);
}

// Changes the description only; the caller must rebuild. Factors act along the body's own axes,
// and joint frame orientations stay as they are.
void Model::scaleBody(Body& body, const SimTK::Vec3& f, bool preserveMass) {
    for (auto& m : markers_)
        if (m->body == &body) m->location = m->location.elementwiseMultiply(f);
    for (auto& j : joints_) {
        if (j->parent_ == &body) j->inParent_.location = j->inParent_.location.elementwiseMultiply(f);
        if (j->child_ == &body) j->inChild_.location = j->inChild_.location.elementwiseMultiply(f);
    }
    body.massCenter_ = body.massCenter_.elementwiseMultiply(f);
    // The second moments S = ∫ r rᵀ dm stretch as D S D (D = diag f); the
    // inertia is tr(S)·1 - S, and S = tr(I)/2·1 - I.
    const SimTK::Mat33 inertia = body.inertia_.toMat33();
    // A Mat33 made from one number has it on the diagonal. For a rod along Y with inertia
    // diag(0.01, 0, 0.01), half the trace is 0.01 and S is diag(0, 0.01, 0).
    const SimTK::Mat33 second = SimTK::Mat33(inertia.trace() / 2) - inertia;
    SimTK::Mat33 stretched;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) stretched(r, c) = f[r] * second(r, c) * f[c];
    // At constant density the mass grows with the volume, the product of the three factors.
    const double massFactor = preserveMass ? 1.0 : f[0] * f[1] * f[2];
    // Stretching that rod by (1, 2, 1) makes Syy 0.04, so the inertia becomes diag(0.04, 0, 0.04)
    // before the mass factor.
    const SimTK::Mat33 scaled = (SimTK::Mat33(stretched.trace()) - stretched) * massFactor;
    body.inertia_ = SimTK::Inertia(SimTK::SymMat33(scaled(0, 0), scaled(1, 0), scaled(1, 1), scaled(2, 0),
                                                   scaled(2, 1), scaled(2, 2)));
    body.mass_ *= massFactor;
}

void Model::scale(SimTK::State& state, const ScaleSet& scales, bool preserveMassDistribution, double finalMass) {
    // Every name is resolved before any body changes, so an unknown one leaves the model
    // untouched, even in an entry that is not applied.
    std::vector<Body*> targets;
    for (const Scale& s : scales) {
        Body* b = const_cast<Body*>(findBody(s.segment));
        if (!b) throw std::invalid_argument("scale: no body named " + s.segment);
        targets.push_back(b);
    }
    // Coordinates are read from the state before the rebuild invalidates it.
    const std::vector<const Coordinate*> coords = coordinates();
    std::vector<double> values;
    // Without a system the state is not read, and the result is the default pose.
    if (system_) {
        for (const Coordinate* c : coords) values.push_back(c->value(state));
    }
    for (std::size_t k = 0; k < scales.size(); ++k) {
        // Two applied entries for one body act in turn, so their factors multiply.
        if (scales[k].apply) scaleBody(*targets[k], scales[k].factors, preserveMassDistribution);
    }
    // Zero or a negative value keeps the masses. Otherwise mass and inertia share one factor, as
    // inertia is proportional to mass: a total of 2 brought to 1 halves both.
    if (finalMass > 0.0) {
        double total = 0.0;
        for (const auto& b : bodies_) total += b->mass_;
        if (total > 0.0) {
            const double k = finalMass / total;
            for (auto& b : bodies_) {
                b->mass_ *= k;
                b->inertia_ *= k;
            }
        }
    }
    buildSystem();
    state = initializeState();
    // Only coordinate values are carried over; time and speeds are those of the new default state.
    for (std::size_t i = 0; i < values.size(); ++i) coords[i]->setValue(state, values[i]);
    realizePosition(state);
}

namespace {
std::atomic<int> initializations{0};
}  // namespace

void initialize() {
    // The layer is written against the Simbody 3 interfaces.
    int major = 0, minor = 0, build = 0;
    SimTK_version_simbody(&major, &minor, &build);
    if (major != 3) throw std::runtime_error("simmodel needs Simbody 3, found " + std::to_string(major));
    // Reached only after the version check, so a refused call is not counted.
    ++initializations;
}

int initializationCount() { return initializations.load(); }

}  // namespace simmodel
