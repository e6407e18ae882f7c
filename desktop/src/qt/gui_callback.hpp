#pragma once

// GuiCallback: the one way a background task hands its result back to a QML-exposed object.
//
// It is made on the GUI thread from the object and a closure. A task calls it from any thread
// with a value; every call posts one invocation to the GUI thread's event loop and returns at
// once, and the invocations run in the order of the calls. On the GUI thread the closure gets
// the object, or nullptr when the object has been destroyed in the meantime (the closure then
// changes nothing, unless it has work that does not need the object).

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace orvik::desktop {

template <class Model, class Value>
class GuiCallback {
public:
    using Closure = std::function<void(Model* model, Value value)>;

    GuiCallback(Model* model, Closure closure)
        : state_(std::make_shared<State>(State{model, QThread::currentThread(),
                                               std::move(closure)})) {}

    void operator()(Value value) const {
        QThread* target = state_->target.data();
        if (target == nullptr) {
            return;  // the GUI thread is gone: nobody is left to show the value
        }
        auto invocation = [state = state_, value = std::move(value)]() mutable {
            state->closure(state->model.data(), std::move(value));
        };
        QCoreApplication* app = QCoreApplication::instance();
        if (app != nullptr && app->thread() == target) {
            QMetaObject::invokeMethod(app, std::move(invocation), Qt::QueuedConnection);
            return;
        }
        // No application object on that thread: post through a carrier object living there.
        auto* carrier = new QObject;
        carrier->moveToThread(target);
        QMetaObject::invokeMethod(carrier, std::move(invocation), Qt::QueuedConnection);
        carrier->deleteLater();
    }

private:
    struct State {
        QPointer<Model> model;
        QPointer<QThread> target;
        Closure closure;
    };
    std::shared_ptr<const State> state_;
};

// Makes a GuiCallback on the GUI thread; `closure` is called as closure(Model*, Value).
template <class Value, class Model, class Closure>
GuiCallback<Model, Value> gui_callback(Model* model, Closure&& closure) {
    return GuiCallback<Model, Value>(model, std::forward<Closure>(closure));
}

}  // namespace orvik::desktop
