#include "support/server_standin_pages.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace orvik::testing {
namespace {

// `text` as a JavaScript string literal that is safe inside a <script> element: JSON's escapes,
// and "<", ">" and "&" escaped as well so the text cannot close the element.
std::string script_string(std::string_view text) {
    // Dumping through JSON gives a quoted literal with JSON escapes, which JavaScript also reads.
    // The replace handler swaps invalid UTF-8 for U+FFFD instead of throwing, and ensure_ascii
    // false keeps other non-ASCII text as UTF-8.
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(quoted.size());
    for (const char c : quoted) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// This head ends inside an open script element after "use strict". desktop_login_page must append
// the callbackUrl and token declarations before kLoginPageScript, which reads both at its top
// level.
constexpr std::string_view kLoginPageHead = R"page(<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvik – Anmeldung</title>
<style>
  body { font-family: system-ui, sans-serif; background: #eff0f1; color: #232629; margin: 0; }
  main { max-width: 34rem; margin: 4rem auto; padding: 2rem; background: #fff;
         border-radius: 8px; box-shadow: 0 1px 4px rgba(0, 0, 0, 0.15); }
  h1 { margin-top: 0; font-size: 1.5rem; }
  .details { color: #6e7175; font-size: 0.9rem; }
  button { font: inherit; padding: 0.6rem 1.2rem; border: 0; border-radius: 4px;
           background: #3daee9; color: #fff; cursor: pointer; }
  button:disabled { opacity: 0.6; cursor: default; }
  #status { margin: 1.5rem 0 0; padding: 0.8rem; border-radius: 4px; background: #eff0f1; }
  #status.ok { background: #d5f5e3; }
  #status.error { background: #fadbd8; }
</style>
</head>
<body>
<main>
  <h1>Bei Orvik anmelden</h1>
  <p>Diese Seite meldet die Orvik-Anwendung auf diesem Rechner beim Mitgliederserver an.</p>
  <p class="details">Server: <span id="host"></span><br>Anwendung: <span id="target"></span></p>
  <button id="send" type="button">Anmeldung an Orvik senden</button>
  <p id="status" role="status">Anmeldung wird vorbereitet …</p>
</main>
<script>
"use strict";
)page";

// Texts reach the page through textContent only, so nothing the application answers is read as
// HTML.
constexpr std::string_view kLoginPageScript = R"page(
const login = { host: window.location.origin, token: token };
const button = document.getElementById("send");
const statusLine = document.getElementById("status");
document.getElementById("host").textContent = login.host;
document.getElementById("target").textContent = callbackUrl;

function show(text, kind) {
  statusLine.textContent = text;
  statusLine.className = kind;
}

// One POST to the application's login callback.
async function sendLogin() {
  let response;
  try {
    response = await fetch(callbackUrl, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(login),
    });
  } catch (error) {
    return { reached: false };
  }
  const text = response.status === 204 ? "" : await response.text().catch(() => "");
  return { reached: true, status: response.status, text: text };
}

function report(outcome) {
  if (!outcome.reached) {
    show("Die Orvik-Anwendung ist nicht erreichbar (" + callbackUrl + "). Bitte die Anmeldung " +
         "in der Anwendung starten und dann erneut senden.", "error");
  } else if (outcome.status === 204) {
    show("Angemeldet. Dieses Fenster kann geschlossen werden.", "ok");
  } else {
    show("Die Anwendung hat die Anmeldung abgelehnt (HTTP " + outcome.status + ")" +
         (outcome.text ? ": " + outcome.text : "."), "error");
  }
}

// The application opens this page before its callback listens, so the automatic attempt tries
// again for a few seconds while the callback cannot be reached.
async function attempt(tries) {
  button.disabled = true;
  show("Anmeldung wird gesendet …", "pending");
  let outcome = await sendLogin();
  for (let tried = 1; tried < tries && !outcome.reached; ++tried) {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    outcome = await sendLogin();
  }
  report(outcome);
  button.disabled = false;
}

button.addEventListener("click", () => attempt(1));
attempt(5);
</script>
</body>
</html>
)page";

// The colour is picked by hash modulo size(), so adding or removing a colour changes the colour of
// most names.
constexpr std::array<std::string_view, 8> kIconColours = {
    "#3daee9", "#27ae60", "#f67400", "#da4453", "#8e44ad", "#16a085", "#2c3e50", "#c0392b",
};

// Plain range checks do not depend on the locale or on whether char is signed. The first byte of a
// multi-byte UTF-8 character therefore counts as not alphanumeric.
bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// The page script tries the POST up to five times, one second apart, but only while the callback
// is unreachable. An answer other than 204 ends the retries and is shown as a refusal. Each click
// of the button sends once.
std::string desktop_login_page(std::string_view token, int login_port) {
    const std::string callback = "http://127.0.0.1:" + std::to_string(login_port) + "/";
    std::string page(kLoginPageHead);
    page += "const callbackUrl = " + script_string(callback) + ";\n";
    page += "const token = " + script_string(token) + ";";
    page += kLoginPageScript;
    return page;
}

std::string icon_svg(std::string_view name) {
    // FNV-1a, so each name keeps its colour.
    std::uint32_t hash = 2166136261U;
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
    }
    const std::string_view colour = kIconColours.at(hash % kIconColours.size());
    char letter = '?';
    // Lower-case ASCII is upper-cased, so "github" shows "G". Upper case and digits pass through
    // unchanged.
    if (!name.empty() && is_ascii_alnum(name.front())) {
        letter = name.front() >= 'a' && name.front() <= 'z'
                     ? static_cast<char>(name.front() - 'a' + 'A')
                     : name.front();
    }
    std::string svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">)";
    svg += R"(<rect width="64" height="64" rx="14" fill=")";
    svg += colour;
    svg += R"("/><text x="32" y="43" font-family="sans-serif" font-size="32" font-weight="bold")";
    svg += R"( fill="#ffffff" text-anchor="middle">)";
    // Only an ASCII letter, a digit or "?" reaches the markup here, so the text needs no XML
    // escaping.
    svg += letter;
    svg += "</text></svg>\n";
    return svg;
}

}  // namespace orvik::testing
