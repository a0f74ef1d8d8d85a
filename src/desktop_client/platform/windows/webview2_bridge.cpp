/*
 * Builds the page-side bridge script for WebView2. It turns on the page token and refuses texts
 * above the native size limit before they are sent. The transport posts through the chrome.webview
 * object captured when the document is created, and answers use the data-list form.
 */
#include "desktop_client/platform/windows/webview2_bridge.hpp"

#include "desktop_client/platform/bridge_core.hpp"
#include "desktop_client/platform/bridge_page_script.hpp"

namespace desktop_client::platform::windows_impl {

std::string webview2_page_script() {
  bridge::PageScriptForm form;
  form.page_token = true;
  // The native side reads no more than this; a text this long never travels at all.
  form.refuse_above = bridge::kMaxMessageBytes;
  form.transport = R"JS(  // The messaging object as it was when the document was created: a page that replaces or
  // wraps it later does not change where calls go.
  var webview = window.chrome && window.chrome.webview;
  var post = webview ? webview.postMessage : undefined;
  var apply = Reflect.apply;
  function send(text) {
    if (typeof post !== 'function') throw new Error('the bridge is not available here');
    apply(post, webview, [text]);
  }
)JS";
  form.answers = bridge::data_answers();
  return bridge::page_script(form);
}

}  // namespace desktop_client::platform::windows_impl
