#include "framework/bridge.hpp"

namespace orv::framework {

Result<PageMessage> parse_page_message(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) return fail("malformed message: " + v.error());
    if (!v->is_object()) return fail("malformed message: expected an object");
    if (auto r = v->find("ready"); r != v->end() && *r == true) return PageMessage{ReadyMessage{}};
    auto cmd = v->find("cmd");
    if (cmd == v->end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return fail("malformed message: expected a command name");
    InvokeMessage m{cmd->get<std::string>(), json::Value::object()};
    if (auto a = v->find("args"); a != v->end() && !a->is_null()) m.args = *a;
    return PageMessage{std::move(m)};
}

std::string reply_text(const Result<json::Value>& r) {
    json::Value out = r ? json::Value{{"ok", *r}} : json::Value{{"err", r.error()}};
    return json::compact(out);
}

std::string_view bridge_script() {
    static constexpr std::string_view script = R"JS((() => {
  if (window.__ORV_IPC__) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orv;
  if (!port) return;
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;
  const post = (message) =>
    port.postMessage(JSON.stringify(message)).then((text) => {
      const r = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
      return r.ok;
    });
  const ipc = Object.freeze({
    invoke: (cmd, args) => post({ cmd: String(cmd), args: args === undefined ? {} : args }),
    listen(name, callback) {
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, callback);
      return id;
    },
    unlisten(name, id) {
      const l = listeners.get(name);
      if (l) l.delete(id);
    },
    openChannel(callback) {
      const id = nextId++;
      channels.set(id, callback);
      return id;
    },
    closeChannel(id) {
      channels.delete(id);
    },
    // Called by the program with the payload as JSON text.
    dispatchEvent(name, payloadJson) {
      const l = listeners.get(name);
      if (!l) return;
      const payload = JSON.parse(payloadJson);
      for (const cb of Array.from(l.values())) {
        try { cb({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
    dispatchChannel(id, messageJson) {
      const cb = channels.get(id);
      if (cb) cb(JSON.parse(messageJson));
    },
  });
  Object.defineProperty(window, '__ORV_IPC__', { value: ipc, writable: false, configurable: false });
  const forward = (level, original) => (...args) => {
    original(...args);
    const text = args.map((a) => { try { return typeof a === 'string' ? a : JSON.stringify(a); } catch (_) { return String(a); } }).join(' ');
    post({ cmd: 'log_frontend', args: { level, message: text.slice(0, 4000) } }).catch(() => {});
  };
  console.log = forward('info', console.log.bind(console));
  console.info = forward('info', console.info.bind(console));
  console.warn = forward('warn', console.warn.bind(console));
  console.error = forward('error', console.error.bind(console));
  const ready = () => port.postMessage(JSON.stringify({ ready: true })).catch(() => {});
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
})();)JS";
    return script;
}

}  // namespace orv::framework
