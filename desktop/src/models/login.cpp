#include "models/login.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <string_view>
#include <system_error>
#include <utility>

#include "collector/sender.hpp"
#include "config/settings.hpp"
#include "lib/runtime_context.hpp"
#include "log/log.hpp"
#include "qt/gui_callback.hpp"
#include "runtime/runtime.hpp"

namespace orvik::desktop {
namespace {

constexpr std::string_view kTarget = "orvik_desktop::models::login";

using LoginCallback = GuiCallback<Login, Result<void>>;

asio::awaitable<void> login_task(Runtime& runtime, authentication::LoginOptions options,
                                 LoginCallback done) {
    auto result = co_await authentication::interactive_login(runtime, std::move(options));
    done(std::move(result));
}

}  // namespace

Login::Login(QObject* parent) : QObject(parent) {
    take_stored_login(load_config());
}

void Login::take_stored_login(const OrvikConfiguration& stored) {
    logged_in_ = !stored.host.empty();
    login_in_progress_ = false;
    host_ = QString::fromStdString(stored.host);
    token_ = QString::fromStdString(stored.token);
}

void Login::triggerLogin() {
    setLoginInProgress(true);
    Runtime& runtime = current_runtime();
    const auto retry_delay = upload_retry_delay_;
    auto done = gui_callback<Result<void>>(
        this, [&runtime, retry_delay](Login* model, Result<void> result) {
            apply_login_result(model, std::move(result), runtime, retry_delay);
        });
    // Without options of its own, each login takes the defaults (ORVIK_SERVER among them) now.
    authentication::LoginOptions options =
        login_options_ ? *login_options_ : authentication::LoginOptions{};
    runtime.spawn(login_task(runtime, std::move(options), std::move(done)));
}

void Login::logout() {
    const OrvikConfiguration logged_out{};
    // A file that cannot be written keeps the old login for the next start; nothing to tell.
    [[maybe_unused]] auto saved = save_config(logged_out);
    take_stored_login(logged_out);
    emit_state_changed();
}

void Login::emit_state_changed() {
    emit host_changed();
    emit token_changed();
    emit loggedInChanged();
    emit loginInProgressChanged();
}

void Login::setHost(const QString& value) {
    host_ = value;
    emit host_changed();
}

void Login::setToken(const QString& value) {
    token_ = value;
    emit token_changed();
}

void Login::setLoggedIn(bool value) {
    logged_in_ = value;
    emit loggedInChanged();
}

void Login::setLoginInProgress(bool value) {
    login_in_progress_ = value;
    emit loginInProgressChanged();
}

void Login::set_login_options(authentication::LoginOptions options) {
    login_options_ = std::move(options);
}

void apply_login_result(Login* model, Result<void> result, Runtime& runtime,
                        std::chrono::steady_clock::duration upload_retry_delay) {
    if (!result) {
        // The login task has logged why; the page only has to stop waiting.
        if (model != nullptr) {
            model->setLoginInProgress(false);
        }
        return;
    }
    // The stored values count, not those the callback received.
    const OrvikConfiguration stored = load_config();
    if (model != nullptr) {
        model->take_stored_login(stored);
        model->emit_state_changed();
        emit model->loginSuccessful();
    }
    runtime.spawn(upload_device_data(runtime, upload_retry_delay));
}

asio::awaitable<void> upload_device_data(Runtime& runtime,
                                         std::chrono::steady_clock::duration retry_delay) {
    // Named paths: a defaulted argument would be a temporary inside the co_await.
    collector::SystemPaths paths;
    auto sent = co_await collector::send_device_info(runtime, paths);
    if (sent) {
        co_return;
    }
    log::error(kTarget, "Error sending device data");

    asio::steady_timer timer(runtime.executor(), retry_delay);
    std::error_code waited;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    if (waited) {
        co_return;
    }
    // A second failure has been logged by the upload itself; nothing more is tried.
    [[maybe_unused]] auto again = co_await collector::send_device_info(runtime, std::move(paths));
}

}  // namespace orvik::desktop
