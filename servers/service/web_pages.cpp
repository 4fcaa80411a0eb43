/*
 * Builds complete HTML documents as strings. The page functions assemble a body fragment and hand
 * it to one shared wrapper, which adds the head and the inline style sheet. Text that comes from
 * arguments passes through the escaper on its way into the markup, exactly once. The functions
 * keep no state between calls, so the result depends on the arguments alone.
 */
#include "service/web_pages.h"

namespace nubo::service {

namespace {

// Escapes the title but inserts the body as it stands, because the body is markup. A caller
// therefore passes a raw title and escapes any outside text in the body itself.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         html_escape(title) +
         "</title><style>"
         "body{font-family:-apple-system,\"PingFang SC\",\"Microsoft YaHei\",\"Segoe "
         "UI\",Ubuntu,sans-serif;"
         "max-width:420px;margin:40px auto;padding:0 20px;color:#1a1a1a;background:#f7fbff}"
         "h1{font-size:20px}p{color:#555;font-size:14px;line-height:1.6}"
         "form{margin:0}button{display:block;width:100%;margin:10px 0;padding:12px "
         "16px;font-size:15px;"
         "border:1px solid "
         "#e5e7eb;border-radius:12px;background:#fff;text-align:left;cursor:pointer}"
         "button:hover{background:#f0f9ff;border-color:#87ceeb}button.primary{background:#07c160;"
         "color:#fff;border:0}"
         "ul{list-style:none;padding:0}li{display:flex;gap:12px;align-items:center;padding:12px "
         "16px;margin:8px 0;"
         "border:1px solid #eee;border-radius:12px;background:#fafafa}.emoji{font-size:28px}"
         ".type{color:#999;font-size:12px}.swatch{width:14px;height:14px;border-radius:7px;display:"
         "inline-block;margin-left:auto}"
         "</style></head><body>" +
         body + "</body></html>\n";
}

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b becomes
// a&lt;b. Escaping text twice would show the entities to the reader. Both quote characters are
// covered, which makes the result usable inside quoted attributes as well as between tags.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they match no case and
      // Chinese text and emoji pass through unchanged.
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string home_page() {
  return page(
      "nubo 宠物服务",
      "<h1>nubo 本地宠物服务</h1>"
      "<p>桌宠通过这里登录、选择和领养宠物、聊天。MCP 地址：<code>/mcp</code>。</p>"
      "<p><a href=\"/adopt\">可领养的宠物</a> · <a href=\"/embed/nubo/\">嵌入式桌宠页面</a></p>");
}

std::string adopt_page(const std::vector<Pet>& adoptable) {
  std::string list;
  for (const auto& p : adoptable) {
    // The colour ends up inside a double-quoted style attribute, so it is escaped below like the
    // visible text. The default applies when the appearance has no such key.
    const std::string color = p.appearance.value("color", std::string("#92ecff"));
    list += "<li><span class=\"emoji\">" +
            html_escape(p.appearance.value("emoji", std::string("🪼"))) +
            "</span><span><strong>" + html_escape(p.name) + "</strong><br><span class=\"type\">" +
            html_escape(p.appearance.value("pet_type", std::string("水母"))) + " · 编号 " +
            std::to_string(p.id) +
            "</span></span><span class=\"swatch\" style=\"background:" + html_escape(color) +
            "\"></span></li>";
  }
  // Each pet adds markup, so the list is empty only when there were no pets.
  if (list.empty()) list = "<li>暂无可领养宠物</li>";
  return page(
      "领养宠物",
      "<h1>领养一只水母</"
      "h1><p>在桌宠面板登录一个还没有宠物的账号，就可以从下面这些宠物里选一只领养。</p><ul>" +
          list + "</ul>");
}

std::string login_page(LoginKind kind, const LoginPageView& view, const std::string& form_action,
                       const std::string& attempt_field, const std::string& attempt_id) {
  const std::string title = kind == LoginKind::kQr ? "确认登录 nubo" : "Sign in with Google · nubo";
  using State = LoginPageView::State;
  // Both states give the same page, and it carries no form. These early returns come before the
  // nonce and the accounts are read.
  if (view.state == State::kUnknown || view.state == State::kExpired)
    return page(title, std::string("<h1>登录已失效</h1><p>") +
                           (kind == LoginKind::kQr ? "二维码已过期，请重试。"
                                                   : "Google 登录已过期，请重试。") +
                           "</p>");
  if (view.state == State::kDone)
    return page(title, "<h1>已经登录</h1><p>这次登录已经完成，可以回到桌宠了。</p>");

  // Each choice is a form of its own, so a click posts the attempt id, the nonce and that one
  // choice without any script. Labels and values are escaped here; callers pass them raw.
  auto button = [&](const std::string& choice, const std::string& label, bool primary = false) {
    return "<form method=\"post\" action=\"" + html_escape(form_action) +
           "\">"
           "<input type=\"hidden\" name=\"" +
           html_escape(attempt_field) + "\" value=\"" + html_escape(attempt_id) +
           "\">"
           "<input type=\"hidden\" name=\"nonce\" value=\"" +
           html_escape(view.nonce) +
           "\">"
           "<input type=\"hidden\" name=\"choice\" value=\"" +
           html_escape(choice) +
           "\">"
           "<button type=\"submit\"" +
           (primary ? " class=\"primary\"" : "") + ">" + html_escape(label) + "</button></form>";
  };
  std::string body =
      "<h1>" +
      std::string(kind == LoginKind::kQr ? "确认登录 nubo 桌宠" : "用 Google 账号登录 nubo") +
      "</h1><p>选择要登录的账号：</p>";
  body += button("new_empty", "新用户（还没有宠物）", true);
  body += button("new_one", "新用户（领一只宠物）");
  body += button("new_two", "新用户（两只宠物）");
  // The id identifies the account in the posted choice, for example account:7, while the name
  // appears only in the label.
  for (const auto& a : view.accounts)
    body += button("account:" + std::to_string(a.id),
                   "已有账号：" + a.name + "（" + std::to_string(a.pet_count) + " 只宠物）");
  return page(title, body);
}

std::string message_page(const std::string& title, const std::string& text) {
  // The title is escaped here for the heading only; the wrapper gets it raw and escapes its own
  // copy.
  return page(title, "<h1>" + html_escape(title) + "</h1><p>" + html_escape(text) + "</p>");
}

}  // namespace nubo::service
