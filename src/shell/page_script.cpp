#include "shell/page_script.h"

namespace corvalent {
namespace {

// The key lives only in this closure. The page gets no reference to the
// transport: fetch, JSON and the handler table are captured before any page
// script runs, so later changes to those globals do not reach the channel.
// What fetch is handed is built with no prototype ({__proto__: null}): fetch
// reads every member of its init object and of a headers record, and an
// inherited getter the page put on Object.prototype (for "signal", or
// Symbol.iterator) would otherwise run with that object, and the key, in
// reach. A plain record also keeps Headers.prototype, which the page can
// change, out of the way.
constexpr std::string_view kTemplate = R"JS((function () {
  'use strict';
  const KEY = '@KEY@';
  const fetchFn = window.fetch.bind(window);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const has = Object.prototype.hasOwnProperty;
  const handlers = new Map();
  let nextHandler = 1;

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      let body;
      try {
        body = stringify(args === undefined ? {} : args);
      } catch (e) {
        reject('invalid args for command ' + String(command) + ': ' + String(e));
        return;
      }
      fetchFn('ipc://localhost/' + encodeURIComponent(String(command)), {
        __proto__: null,
        method: 'POST',
        body: body === undefined ? '{}' : body,
        headers: { __proto__: null, 'Content-Type': 'application/json', '@HEADER@': KEY },
      }).then(function (response) {
        return response.text();
      }).then(function (text) {
        const answer = parse(text);
        if (answer !== null && typeof answer === 'object' && has.call(answer, 'ok')) resolve(answer.ok);
        else if (answer !== null && typeof answer === 'object' && has.call(answer, 'err')) reject(answer.err);
        else reject('malformed answer to command ' + String(command));
      }).catch(function (e) {
        reject(typeof e === 'string' ? e : 'command ' + String(command) + ' failed: ' + String(e));
      });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextHandler++;
    handlers.set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function unlisten() {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
      };
    }, function (e) {
      handlers.delete(id);
      throw e;
    });
  }

  function deliver(ids, event, payload) {
    for (const id of ids) {
      const handler = handlers.get(id);
      if (handler === undefined) continue;
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    }
  }

  const desktop = Object.freeze({
    invoke: invoke,
    listen: listen,
    opener: Object.freeze({
      openUrl: function (url, openWith) { return invoke('plugin:opener|open_url', { url: url, with: openWith }); },
      revealItemInDir: function (path) { return invoke('plugin:opener|reveal_item_in_dir', { path: path }); },
    }),
    process: Object.freeze({
      exit: function (code) { return invoke('plugin:process|exit', { code: code === undefined ? 0 : code }); },
      relaunch: function () { return invoke('plugin:process|restart', {}); },
    }),
  });
  Object.defineProperty(window, '__DESKTOP__', { value: desktop, enumerable: false });
  Object.defineProperty(window, '__DESKTOP_DELIVER__', { value: deliver, enumerable: false });

  const SYSTEM_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const start = e.target instanceof Element ? e.target : null;
    const link = start === null ? null : start.closest('a[href]');
    if (link === null) return;
    const base = document.querySelector('base[target]');
    const target = link.target || (base === null ? '' : base.target);
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch (_) { return; }
    if (!SYSTEM_SCHEMES.includes(url.protocol)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view key) {
  std::string script(kTemplate);
  replace_all(script, "@KEY@", key);
  replace_all(script, "@HEADER@", kChannelKeyHeader);
  return script;
}

}  // namespace corvalent
