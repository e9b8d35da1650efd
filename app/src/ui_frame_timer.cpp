#include "ui_frame_timer.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
#include <cstddef>
#include <new>

namespace zeq {

namespace {

QEvent::Type startRequestType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Qt deletes a posted event once it is handled. Each controller has at most
// one request in flight (its delivery-pending flag), so one block serves;
// a second controller's request in the same moment takes the heap.
class StartRequest final : public QEvent {
public:
    StartRequest() : QEvent(startRequestType()) {}
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size);
};

alignas(StartRequest) unsigned char requestBlock[sizeof(StartRequest)];
std::atomic<bool> requestBlockInUse{false};

void* StartRequest::operator new(std::size_t size) {
    bool expected = false;
    if (size <= sizeof requestBlock &&
        requestBlockInUse.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return requestBlock;
    }
    return ::operator new(size);
}

void StartRequest::operator delete(void* p, std::size_t) {
    if (p == requestBlock) {
        requestBlockInUse.store(false, std::memory_order_release);
    } else {
        ::operator delete(p);
    }
}

}  // namespace

UiFrameTimer::UiFrameTimer(QObject* parent) : QTimer(parent) {
    setSingleShot(true);
    setTimerType(Qt::PreciseTimer);
}

void UiFrameTimer::startSoon() { QCoreApplication::postEvent(this, new StartRequest); }

bool UiFrameTimer::event(QEvent* e) {
    if (e->type() == startRequestType()) {
        start(0);
        return true;
    }
    return QTimer::event(e);
}

}  // namespace zeq
