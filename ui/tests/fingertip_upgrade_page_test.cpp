// The fingertip-node upgrade page: the all-nodes and single-node modes, the
// node tiles for every state and for status lists of any length, and
// queries and all-nodes runs through the main window's session hooks on a
// simulated glove whose main board carries nodes behind its passthrough.

#include "node_tiles.h"
#include "upgrade_test_support.h"

#include <zeq/fingertip_upgrade_page.h>
#include <zeq/fingertip_upgrade_service.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace {

using uitest::kNewVersion;
using uitest::kUpgradeRunMs;
using zeq::FingertipUpgradePage;
using zeq::FingertipUpgradeService;
using State = FingertipUpgradeService::TargetState;

// Looked for as a substring of the status box's style sheet, so the spacing after the colon has to
// match, while other properties of the box may change freely.
const QString kRedBox = QStringLiteral("background: #fdedec");
const QString kGreenBox = QStringLiteral("background: #eafaf1");
const QString kAllNodes = QStringLiteral("全部升级（在线节点）");
// Expected on the query button only in all-nodes mode; with one node selected the tool tip is
// empty.
const QString kQueryTip =
    QStringLiteral("全部升级完成后会自动读回各节点版本；单独查询请选择具体节点。");

// Finds widgets by object name afresh on each call and caches nothing, so a read always shows the
// page's present state. The names are the contract with the page: renaming a widget there breaks
// the lookups here. The page is not owned and must outlive the view.
struct PageView {
    explicit PageView(FingertipUpgradePage* page) : page(page) {}
    template <typename T>
    T* get(const QString& name) const {
        T* found = page->findChild<T*>(name);
        // A non-void function cannot use ASSERT, so a wrong name is recorded here with its text
        // and the null pointer still goes back to the caller.
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    QPushButton* button(const char* name) const {
        return get<QPushButton>(QString::fromLatin1(name));
    }
    QComboBox* target() const { return get<QComboBox>(QStringLiteral("targetSelector")); }
    QString text(const char* name) const { return get<QLabel>(QString::fromLatin1(name))->text(); }
    // Nodes count from 0 to 5 and the number is part of the object name: node 3 is read from
    // "nodeChip3".
    QString chip(int node) const {
        return get<QLabel>(QStringLiteral("nodeChip%1").arg(node))->text();
    }
    QString tileVersion(int node) const {
        return get<QLabel>(QStringLiteral("nodeVersion%1").arg(node))->text();
    }
    QStringList chips() const {
        QStringList out;
        for (int node = 0; node < 6; ++node) out << chip(node);
        return out;
    }
    // Goes by item data, not by row, because the all-nodes entry and the separator come first:
    // node 2 sits in row 4. Row 0 is chosen directly where a test wants all nodes.
    void selectNode(int node) const { target()->setCurrentIndex(target()->findData(node)); }
    // Found by type alone, since the service is a child object of the page; unlike get(), this
    // records no failure when there is none.
    FingertipUpgradeService* service() const { return page->findChild<FingertipUpgradeService*>(); }
    // Enabled state of browse, target, query, start, stop and the hand selector.
    std::vector<bool> enabled() const {
        // The order is positional and must stay in step with the literal vectors the tests compare
        // against.
        return {button("browseButton")->isEnabled(),
                target()->isEnabled(),
                button("queryButton")->isEnabled(),
                button("startButton")->isEnabled(),
                button("stopButton")->isEnabled(),
                get<QComboBox>(QStringLiteral("handSelector"))->isEnabled()};
    }
    FingertipUpgradePage* page;
};

// A page on its own, with no main window and no session hooks, for what must hold before any glove
// is streaming.
class FingertipUpgradePageTest : public uitest::UiTest {
protected:
    void TearDown() override {
        // The page goes before the base class tears down; left to the member's destructor it would
        // outlive that step.
        page_.reset();
        uitest::UiTest::TearDown();
    }
    std::unique_ptr<FingertipUpgradePage> page_ = std::make_unique<FingertipUpgradePage>();
};

TEST_F(FingertipUpgradePageTest, OpensInAllNodesMode) {
    PageView view(page_.get());
    EXPECT_EQ(view.target()->currentText(), kAllNodes);
    EXPECT_EQ(view.target()->count(), 8);  // all nodes, a separator, six nodes
    // Rows 0 and 1 are the all-nodes entry and the separator, so row 7 is node 5, the last one.
    EXPECT_EQ(view.target()->itemText(7), QStringLiteral("小臂"));
    EXPECT_EQ(view.button("startButton")->text(), QStringLiteral("全部升级"));
    EXPECT_FALSE(view.button("queryButton")->isEnabled());
    EXPECT_EQ(view.button("queryButton")->toolTip(), kQueryTip);
    EXPECT_EQ(view.text("versionLabel"), QStringLiteral("版本：见节点状态"));
    EXPECT_TRUE(view.text("modeHint").startsWith(QStringLiteral("全部升级：")));
    // Six copies of the same text: without a session each tile is pending.
    EXPECT_EQ(view.chips(), QStringList(6, QStringLiteral("待定")));
    EXPECT_EQ(view.tileVersion(3), QStringLiteral("版本：—"));
    EXPECT_EQ(view.text("stateBadge"), QStringLiteral("待命"));
    // browse, target, query, start, stop, hand selector
    EXPECT_EQ(view.enabled(), (std::vector<bool>{true, true, false, false, false, false}));

    // Nothing pumps events between the selection and the checks, so the page has to switch its
    // texts within the index change itself.
    view.selectNode(2);
    EXPECT_EQ(view.button("startButton")->text(), QStringLiteral("开始升级"));
    EXPECT_EQ(view.button("queryButton")->toolTip(), QString());
    EXPECT_EQ(view.text("versionLabel"), QStringLiteral("版本：未获取"));
    EXPECT_TRUE(view.text("modeHint").startsWith(QStringLiteral("单个升级：")));
    // Still no session: the query stays disabled.
    EXPECT_FALSE(view.button("queryButton")->isEnabled());
    view.target()->setCurrentIndex(0);
    EXPECT_EQ(view.button("startButton")->text(), QStringLiteral("全部升级"));
}

// Calls the drawing function directly on the page's own labels, which allows states and list
// lengths to be set without a service that would have to reach them.
TEST_F(FingertipUpgradePageTest, TilesShowEveryStateAndAnyListLength) {
    PageView view(page_.get());
    std::array<zeq::NodeTileLabels, 6> tiles;
    for (int node = 0; node < 6; ++node) {
        // The array index is the node number, so a status at position n of a list lands on tile n.
        tiles[node] = {view.get<QLabel>(QStringLiteral("nodeChip%1").arg(node)),
                       view.get<QLabel>(QStringLiteral("nodeVersion%1").arg(node))};
    }
    // Takes the state as a plain number so that the test can also pass one the page has no text
    // for, such as 42 below.
    const auto status = [](int state, const char* version) {
        return FingertipUpgradeService::TargetStatus{static_cast<State>(state),
                                                     QString::fromLatin1(version)};
    };
    zeq::drawNodeTiles(tiles, {status(0, ""), status(1, "460"), status(2, ""), status(3, ""),
                               status(4, "7"), status(5, ""), status(5, "extra")});
    // Seven statuses went in for six tiles; the seventh, with version "extra", is dropped and node
    // 5 keeps the dash of its own empty version.
    EXPECT_EQ(view.chips(), (QStringList{"待定", "在线", "离线", "升级中", "成功", "失败"}));
    EXPECT_EQ(view.tileVersion(1), QStringLiteral("版本：460"));
    EXPECT_EQ(view.tileVersion(5), QStringLiteral("版本：—"));
    // Indexed by state. Online and success share one tone, as do offline and failure, so only the
    // chip text tells those pairs apart.
    const char* tones[] = {"#f8f9f9", "#e8f8f5", "#fdecea", "#fcf3cf", "#e8f8f5", "#fdecea"};
    for (int node = 0; node < 6; ++node) {
        EXPECT_TRUE(tiles[node].chip->styleSheet().contains(
            QStringLiteral("background: %1").arg(tones[node])))
            << node;
    }

    // A shorter list leaves the other tiles; an unknown state reads pending.
    zeq::drawNodeTiles(tiles, {status(4, "9"), status(42, "")});
    // Only tiles 0 and 1 were in the second list; tiles 2 to 5 still show the first drawing.
    EXPECT_EQ(view.chips(), (QStringList{"成功", "待定", "离线", "升级中", "成功", "失败"}));
    EXPECT_EQ(view.tileVersion(0), QStringLiteral("版本：9"));
    // Tile 1 read 460 before: an empty version overwrites the old one with the dash instead of
    // keeping it.
    EXPECT_EQ(view.tileVersion(1), QStringLiteral("版本：—"));
    // An empty list is the limit of the same rule: no tile is touched.
    zeq::drawNodeTiles(tiles, {});
    EXPECT_EQ(view.chip(0), QStringLiteral("成功"));
}

// The page here belongs to the about dialog, so page_ only points at it and the base class takes
// everything down.
class FingertipUpgradePageLive : public uitest::UpgradeLiveTest {
protected:
    // A right glove with nodes on `targets` streaming, the main window's
    // about dialog on its fingertip page.
    void startWithNodes(std::initializer_list<int> targets) {
        addGlove(1, targets);
        // A fatal failure inside a helper returns only from that helper. The wrapper passes it on,
        // and for the same reason each test wraps its call of startWithNodes.
        ASSERT_NO_FATAL_FAILURE(startSession());
        zeq::AboutDialog* about = aboutDialog();
        ASSERT_NE(about, nullptr);
        about->show();
        page_ = about->findChild<FingertipUpgradePage*>();
        ASSERT_NE(page_, nullptr);
        // Asks the page to take up the session's state now, so that the tests can read the buttons
        // without waiting for it.
        page_->refreshSerialStatus();
    }
    QString nodeFile() { return firmwareFile(QStringLiteral("finger_f460.firmware"), 1040); }

    FingertipUpgradePage* page_ = nullptr;
};

TEST_F(FingertipUpgradePageLive, QueryOfOneNode) {
    ASSERT_NO_FATAL_FAILURE(startWithNodes({2}));
    PageView view(page_);
    // A session is streaming, so it is the all-nodes mode alone that keeps the query closed;
    // selecting node 2 opens it.
    EXPECT_FALSE(view.button("queryButton")->isEnabled());
    view.selectNode(2);
    ASSERT_TRUE(view.button("queryButton")->isEnabled());
    view.button("queryButton")->click();
    // The answer comes from the simulated glove through the event loop. If the query fails the
    // label never changes, the wait runs out and the status box's text is printed.
    ASSERT_TRUE(uitest::pumpUntil(
        [&] { return view.text("versionLabel") != QStringLiteral("版本：未获取"); }))
        << view.text("statusBox").toStdString();
    EXPECT_EQ(view.text("versionLabel"), QStringLiteral("版本：460"));
    EXPECT_EQ(view.text("statusBox"), QStringLiteral("版本获取成功"));
    EXPECT_EQ(view.chip(2), QStringLiteral("在线"));
    EXPECT_EQ(view.tileVersion(2), QStringLiteral("版本：460"));
    // A successful query is not an upgrade outcome, so the badge stays on standby.
    EXPECT_EQ(view.text("stateBadge"), QStringLiteral("待命"));

    // Another node keeps showing the last version read until its own query.
    view.selectNode(4);
    EXPECT_EQ(view.text("versionLabel"), QStringLiteral("版本：460"));
    view.target()->setCurrentIndex(0);
    EXPECT_EQ(view.text("versionLabel"), QStringLiteral("版本：见节点状态"));
}

TEST_F(FingertipUpgradePageLive, AllNodesRunUpgradesTheOnlineNodes) {
    ASSERT_NO_FATAL_FAILURE(startWithNodes({1, 5}));
    PageView view(page_);
    view.get<QLineEdit>(QStringLiteral("firmwarePathField"))->setText(nodeFile());
    // Doubles as the latch of the slot below: once filled, later signals are ignored and the first
    // sample of the run is kept.
    std::vector<bool> whileRunning;
    QString runningStart;
    // The running look is gone once the run ends, so it has to be sampled from inside a signal of
    // the run.
    QObject::connect(view.service(), &FingertipUpgradeService::targetStatesChanged, page_, [&] {
        if (!view.service()->isRunning() || !whileRunning.empty()) return;
        whileRunning = view.enabled();
        runningStart = view.button("startButton")->text();
    });
    view.button("startButton")->click();
    // The run must already be under way when click() returns; otherwise the wait for its end would
    // be satisfied at once.
    ASSERT_TRUE(view.service()->isRunning()) << view.service()->statusText().toStdString();
    EXPECT_EQ(view.text("stateBadge"), QStringLiteral("升级中"));
    ASSERT_TRUE(uitest::pumpUntil([&] { return !view.service()->isRunning(); }, 2 * kUpgradeRunMs))
        << view.service()->logText().toStdString();

    EXPECT_EQ(whileRunning, (std::vector<bool>{false, false, false, false, true, false}));
    EXPECT_EQ(runningStart, QStringLiteral("升级中..."));
    // The total counts the nodes that were online, not all six: nodes 1 and 5 give 2/2 and the
    // four offline ones are left out.
    EXPECT_EQ(view.text("statusBox"), QStringLiteral("全部升级完成：成功 2/2"))
        << view.service()->logText().toStdString();
    EXPECT_EQ(view.text("stateBadge"), QStringLiteral("完成"));
    EXPECT_TRUE(view.get<QLabel>(QStringLiteral("statusBox"))->styleSheet().contains(kGreenBox));
    EXPECT_EQ(view.chips(), (QStringList{"离线", "成功", "离线", "离线", "离线", "成功"}));
    // No query was clicked, so the new version on the tile comes from the run itself.
    EXPECT_EQ(view.tileVersion(5), QStringLiteral("版本：%1").arg(kNewVersion));
    EXPECT_EQ(view.get<QProgressBar>(QStringLiteral("upgradeProgress"))->value(), 100);
    EXPECT_EQ(view.button("startButton")->text(), QStringLiteral("全部升级"));
}

TEST_F(FingertipUpgradePageLive, OneFailingNodeFailsTheRun) {
    ASSERT_NO_FATAL_FAILURE(startWithNodes({1, 5}));
    // Node 5 reports a wrong CRC after every erase, so each attempt fails.
    gloves_.front()->withBoard(
        [](glovesim::FirmwareBoard& board) { board.node(15)->corruptCrcReports(100); });
    PageView view(page_);
    view.get<QLineEdit>(QStringLiteral("firmwarePathField"))->setText(nodeFile());
    view.button("startButton")->click();
    // Allows one run length more than the test with two good nodes, since the failing node goes
    // through several attempts.
    ASSERT_TRUE(uitest::pumpUntil([&] { return !view.service()->isRunning(); }, 3 * kUpgradeRunMs))
        << view.service()->logText().toStdString();
    EXPECT_EQ(view.text("stateBadge"), QStringLiteral("失败"));
    EXPECT_TRUE(view.get<QLabel>(QStringLiteral("statusBox"))->styleSheet().contains(kRedBox));
    // The text says the run was completed even though a node failed; the count, the badge and the
    // red box carry the outcome. Node 1 keeps its success.
    EXPECT_EQ(view.text("statusBox"), QStringLiteral("全部升级完成：成功 1/2"));
    EXPECT_EQ(view.chips(), (QStringList{"离线", "成功", "离线", "离线", "离线", "失败"}));
}

TEST_F(FingertipUpgradePageLive, RefusedStartsFail) {
    // The glove streams but has no nodes. The main-board file is still refused with the firmware
    // message, so the file is judged before the missing node is reported.
    ASSERT_NO_FATAL_FAILURE(startWithNodes({}));
    PageView view(page_);
    const struct {
        const char* name;
        QString path;
        int node;            // -1: all nodes
        const char* status;  // empty: the file error
    } cases[] = {
        {"empty path, all nodes", QString(), -1, ""},
        {"empty path, one node", QString(), 3, ""},
        {"a main-board file", firmwareFile(QStringLiteral("glove_4A0.firmware")), 0,
         "指尖升级必须选择 HC32F460 固件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // -1 is only this table's mark for all nodes, so that entry is chosen by its row instead
        // of by data.
        if (c.node < 0) {
            view.target()->setCurrentIndex(0);
        } else {
            view.selectNode(c.node);
        }
        view.get<QLineEdit>(QStringLiteral("firmwarePathField"))->setText(c.path);
        view.button("startButton")->click();
        // Checked straight after the click without pumping events: a refusal has to happen before
        // the start returns.
        EXPECT_FALSE(view.service()->isRunning());
        EXPECT_EQ(view.text("stateBadge"), QStringLiteral("失败"));
        EXPECT_TRUE(view.get<QLabel>(QStringLiteral("statusBox"))->styleSheet().contains(kRedBox));
        if (*c.status != '\0') {
            EXPECT_EQ(view.text("statusBox"), QString::fromUtf8(c.status));
        }
        // Holds for each case, also those without a fixed text: the page shows the service's
        // message unchanged.
        EXPECT_EQ(view.text("statusBox"), view.service()->statusText());
    }
}

}  // namespace
