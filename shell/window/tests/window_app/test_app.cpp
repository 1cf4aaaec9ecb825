// The window tests' application: one page served by the shell, with a link to follow, a link that
// would open a new window, and a same-origin frame that tries to invoke without the invoke key.
//
// Environment: SHELL_TEST_HTTP_ORIGIN, when set, is the one origin the page's HTTP requests may go to.
#include <brotli/encode.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/convert.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "shell/shell.hpp"

namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>window test page</title>
<script type="module" crossorigin src="/assets/app.js"></script></head>
<body><div id="root"></div>
<a id="away" href="https://example.com/away">away</a>
<a id="new-window" href="https://example.com/new" target="_blank">new window</a>
<iframe id="frame" src="/frame.html"></iframe></body></html>)";

constexpr std::string_view kApp = R"(document.getElementById('root').textContent = 'module ran';
window.addEventListener('message', (event) => { window.frameReport = event.data; });
window.moduleRan = true;)";

// The frame reports to its parent by message: frames of the local scheme are cross-origin to
// each other, so it cannot reach into the parent's window.
constexpr std::string_view kFrame = R"(<!doctype html><html><body><script>
const report = (outcome) => window.parent.postMessage({ hasShell: typeof window.__QUORVEL_SHELL__, ...outcome }, '*');
try {
  window.webkit.messageHandlers.quorvel.postMessage(
    JSON.stringify(['not-the-key', 'frame', 'plugin:app|version', {}]))
    .then((reply) => report({ reply }), (error) => report({ error: String(error) }));
} catch (error) {
  report({ error: String(error) });
}
</script></body></html>)";

std::vector<std::uint8_t> brotli(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data())) {
    shell::fatal("cannot compress the test page");
  }
  out.resize(size);
  return out;
}

void grant(shell::Acl& acl, const std::string& key, std::optional<std::uint64_t> scope = std::nullopt) {
  acl.allowed_commands[key].push_back(shell::ResolvedCommand{shell::ExecutionContext::Local, {"main"}, {}, scope});
}

shell::Context context() {
  static const std::vector<std::uint8_t> index = brotli(kIndex);
  static const std::vector<std::uint8_t> app = brotli(kApp);
  static const std::vector<std::uint8_t> frame = brotli(kFrame);
  static const shell::EmbeddedAsset assets[] = {
      {"/index.html", index}, {"/assets/app.js", app}, {"/frame.html", frame}};

  shell::Context c;
  c.identity = {"Shell Window Test", shell::SemVer{0, 1, 10}, "com.quorvelhq.shell-window-test"};
  shell::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Shell Window Test";
  window.width = 640;
  window.height = 480;
  c.windows.push_back(window);
  c.assets.assets = assets;
  for (const char* key : {"plugin:app|version", "plugin:window|title", "plugin:event|listen", "plugin:event|unlisten",
                          "plugin:event|emit", "plugin:opener|open_url"}) {
    grant(c.acl, key);
  }
  c.acl.global_scopes["opener"] = shell::ResolvedScope{{shell::ScopeEntry{"mailto:*"}, shell::ScopeEntry{"tel:*"},
                                                        shell::ScopeEntry{"http://*"}, shell::ScopeEntry{"https://*"}},
                                                       {}};
  std::uint64_t id = 1;
  const char* origin = std::getenv("SHELL_TEST_HTTP_ORIGIN");
  for (const char* command : {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}) {
    grant(c.acl, std::string("plugin:http|") + command, id);
    c.acl.command_scopes[id] = shell::ResolvedScope{
        {shell::ScopeEntry{std::string(origin != nullptr ? origin : "http://127.0.0.1:1") + "/*"}}, {}};
    ++id;
  }
  return c;
}

std::string arg(const shell::Invocation& call, std::string_view key) {
  auto args = json::parse_value(call.args);
  if (!args || args->kind() != json::ValueKind::kObject) return "";
  const json::Value* v = args->object().find(key);
  return v != nullptr ? json::to_json(*v) : std::string("null");
}

// Commands that answer, or emit, from threads other than the main one, or end the program.
bool commands(shell::Invocation& call) {
  if (call.command == "reply_from_thread") {
    std::thread([reply = std::move(call.reply), value = arg(call, "value")]() mutable {
      std::move(reply).resolve(value);
    }).detach();
    return true;
  }
  if (call.command == "emit_from_thread") {
    std::thread([app = call.app, reply = std::move(call.reply), event = arg(call, "event"),
                 payload = arg(call, "payload")]() mutable {
      auto name = json::parse_value(event);
      app.emit(name && name->kind() == json::ValueKind::kString ? name->string() : "", payload);
      std::move(reply).resolve_null();
    }).detach();
    return true;
  }
  if (call.command == "exit_twice") {
    // Two parts of the application that each end it in one turn of the loop, an event sent between
    // them: the window is gone after the first.
    call.app.exit(3);
    call.app.emit("after-exit", "null");
    call.app.exit(3);
    std::move(call.reply).resolve_null();
    return true;
  }
  if (call.command == "drop") return true;
  if (call.command == "reject_object") {
    std::move(call.reply).reject_json(R"({"code":7})");
    return true;
  }
  return false;
}

}  // namespace

int main() {
  shell::Builder builder;
  builder.plugin(shell::opener_plugin({.intercept_links = true}));
  builder.plugin(shell::http_plugin());
  builder.invoke_handler(commands);
  shell::RunError error = std::move(builder).run(context());
  shell::fatal("running the application failed: " + error.message);
}
