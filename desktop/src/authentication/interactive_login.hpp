#pragma once

// The browser login: the server's login page is opened in the user's web browser, and a local
// HTTP callback on 127.0.0.1 waits for the page to post the server base URL and an access token
// (an OrvikConfiguration as JSON). The first login stored in the settings file ends the wait.
//
// The callback answers any path alike:
//   204 (empty)  the login was stored;
//   500 (empty)  the settings file could not be written (the server keeps waiting);
//   405 "HTTP method not allowed"  for every method but POST;
//   415 "The request's content-type is not supported"  for a Content-Type that is not JSON
//       (JSON: "application/json", compared without regard to case, parameters ignored) and for
//       more than one Content-Type; a request without Content-Type is read as JSON;
//   413 (empty)  for a body above 64 KiB;
//   400 "Request body deserialize error: <reader's error text>";
//   403 "CORS request forbidden: " + "origin not allowed" / "request-method not allowed" /
//       "header not allowed"  for a cross-origin request or preflight that is refused, a request
//       with more than one Origin among them;
//   200 (empty)  for an accepted preflight.
// Only the origin of the server base URL may call across origins. A header that may come once
// and comes twice refuses the request: cpp-httplib keeps headers in an unordered map, so which
// of the values a lookup finds is not said. Every answer to an accepted cross-origin request
// carries that origin in Access-Control-Allow-Origin; a preflight answer also names the method
// POST and the header content-type. Method, origin and content type are decided on before any
// body is read, and no answer carries an exception's text.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authentication/url_opener.hpp"
#include "core/error.hpp"
#include "core/orvik_configuration.hpp"
#include "runtime/channel.hpp"
#include "runtime/wakeup.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::authentication {

// The server base URL: ORVIK_SERVER when it is set and valid UTF-8 (used as it is, even empty),
// otherwise the default built into the program.
std::string server_base_url();

// The origin of `base_url` as browsers write it in an Origin header: "scheme://host[:port]"
// with scheme and host in lower case and the scheme's default port left out. Nothing for a URL
// that is not http or https or has no host; then no cross-origin caller is allowed.
std::optional<std::string> origin_of(std::string_view base_url);

// The login channel: capacity 1; a message only says that a login has been stored.
struct LoginStored {};
using LoginSender = Sender<LoginStored>;
struct LoginReceiver {
    Receiver<LoginStored> channel;
    std::shared_ptr<Wakeup> wakeup;
};
std::pair<LoginSender, LoginReceiver> make_login_channel();

// An answer of the callback.
struct CallbackReply {
    int status = 204;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Stores `config` with save_config: 500 with an empty body when that fails (nothing is sent),
// otherwise one message on `sender` (skipped when the channel is closed) and 204.
CallbackReply handle_login_callback(OrvikConfiguration config, LoginSender sender);

// Completes when a message arrives (true) or every sender is gone or `stop` is requested
// (false). The receiver is dropped when it completes, so later sends find the channel closed.
asio::awaitable<bool> login_shutdown_signal(LoginReceiver receiver, std::stop_token stop);

struct LoginOptions {
    std::string base_url = server_base_url();
    // Where the callback listens: an IPv4 address; port 0 takes any free port.
    std::string address = "127.0.0.1";
    std::uint16_t port = 10523;
    UrlOpener opener = open_url_in_browser;
    // Called with the bound port once the callback is listening, before the page is opened.
    std::function<void(int port)> on_listening;
};

// Binds the callback, then opens "<base_url>/desktop-login" in the browser while the callback
// serves, until the first login has been stored; then stops accepting, lets open exchanges
// finish and returns once every connection is closed and the port is free again. The opener may
// still run then (a browser in the foreground); it is not waited for. Fails, after an ERROR
// line, when the callback cannot be bound (nothing is opened then) or, with no login stored,
// when no opener succeeds (the callback is closed then). The run time's shutdown stops the
// callback server; the task then ends with "login cancelled".
asio::awaitable<Result<void>> interactive_login(Runtime& runtime, LoginOptions options = {});

}  // namespace orvik::authentication
