#pragma once

// Login: the login state of the desktop application. It shows the server base URL and access
// token stored in the settings file, whether the user counts as logged in (a stored host) and
// whether a browser login is waiting. triggerLogin starts the browser login; once a login has
// been stored the state is read again from the settings file and the computer's inventory is
// uploaded (tried once more after a pause when that fails).

#include <QObject>
#include <QString>
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "authentication/interactive_login.hpp"
#include "core/error.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::desktop {

// The pause before the one retry of a failed inventory upload after a login.
inline constexpr std::chrono::seconds kUploadRetryDelay{300};

class Login : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString host READ host WRITE setHost NOTIFY host_changed)
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY token_changed)
    Q_PROPERTY(bool loggedIn READ loggedIn WRITE setLoggedIn NOTIFY loggedInChanged)
    Q_PROPERTY(bool loginInProgress READ loginInProgress WRITE setLoginInProgress NOTIFY
                   loginInProgressChanged)

signals:
    void loggedInChanged();
    void loginInProgressChanged();
    void host_changed();
    void token_changed();
    // A browser login has been stored and applied.
    void loginSuccessful();

public:
    // Reads the settings file: host, token, and logged in when the host is not empty. Emits
    // nothing.
    explicit Login(QObject* parent = nullptr);

    // Sets `loginInProgress` and starts a browser login. A second call while one is waiting
    // starts another one.
    Q_INVOKABLE void triggerLogin();
    // Clears host and token, stores them empty and ends the waiting state. A browser login that
    // is waiting goes on; a login stored through it later is applied as usual.
    Q_INVOKABLE void logout();

    [[nodiscard]] const QString& host() const noexcept { return host_; }
    [[nodiscard]] const QString& token() const noexcept { return token_; }
    [[nodiscard]] bool loggedIn() const noexcept { return logged_in_; }
    [[nodiscard]] bool loginInProgress() const noexcept { return login_in_progress_; }

    // Each write stores the value and emits the change signal, also when it is unchanged.
    void setHost(const QString& value);
    void setToken(const QString& value);
    void setLoggedIn(bool value);
    void setLoginInProgress(bool value);

    // Not for QML. The options of the browser logins started from now on (where the callback
    // listens, how the page is opened); unset, each login takes the defaults when it starts.
    void set_login_options(authentication::LoginOptions options);
    // Not for QML. The pause before the upload retry of the logins started from now on.
    void set_upload_retry_delay(std::chrono::steady_clock::duration delay) noexcept {
        upload_retry_delay_ = delay;
    }

private:
    friend void apply_login_result(Login*, Result<void>, Runtime&,
                                   std::chrono::steady_clock::duration);

    // Takes stored settings (just read, or the empty ones of a logout): host, token and logged
    // in; the waiting state ends. Emits nothing.
    void take_stored_login(const OrvikConfiguration& stored);
    // Emits host_changed, token_changed, loggedInChanged and loginInProgressChanged, in this
    // order.
    void emit_state_changed();

    QString host_;
    QString token_;
    bool logged_in_ = false;
    bool login_in_progress_ = false;
    std::optional<authentication::LoginOptions> login_options_;
    std::chrono::steady_clock::duration upload_retry_delay_ = kUploadRetryDelay;
};

// The closure of a browser login, run on the GUI thread with the login task's result. A stored
// login: the settings file is read again, and when `model` still exists it takes them and emits
// host_changed, token_changed, loggedInChanged, loginInProgressChanged and loginSuccessful; the
// inventory upload starts either way. A failed login (browser not opened, callback not bound)
// only ends the waiting state of `model` (loginInProgressChanged); nothing is uploaded.
void apply_login_result(Login* model, Result<void> result, Runtime& runtime,
                        std::chrono::steady_clock::duration upload_retry_delay);

// Uploads the inventory; on failure logs "Error sending device data" (target
// "orvik_desktop::models::login"), waits `retry_delay` and tries once more, dropping that result.
asio::awaitable<void> upload_device_data(
    Runtime& runtime, std::chrono::steady_clock::duration retry_delay = kUploadRetryDelay);

}  // namespace orvik::desktop
