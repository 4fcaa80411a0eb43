#include "service/responder.h"

#include <algorithm>
#include <array>

namespace nubo::service {

namespace {

bool has_any(const std::string& text, std::initializer_list<const char*> words) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return std::any_of(words.begin(), words.end(),
                     [&](const char* w) { return lower.find(w) != std::string::npos; });
}

// The first `max_chars` characters of UTF-8 text, with "…" when something was cut.
std::string clip(const std::string& text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i) + "…";
      ++chars;
    }
  }
  return text;
}

}  // namespace

std::vector<std::string> builtin_reply(const Pet& pet, const std::string& message,
                                       const std::vector<ChatLine>& history) {
  const std::string& name = pet.name;
  const std::string type = pet.appearance.value("pet_type", std::string("水母"));
  if (has_any(message, {"你好", "嗨", "hello", "hi", "在吗", "哈喽"})) {
    if (history.empty()) return {"你好呀！我是" + name + "～", "今天想和我聊点什么？"};
    return {"我一直都在呀～", name + "正在这里轻轻漂着呢。"};
  }
  if (has_any(message, {"名字", "你是谁", "叫什么"}))
    return {"我叫" + name + "，是一只" + type + "。", "很高兴认识你！"};
  if (has_any(message, {"累", "困", "睡", "加班"}))
    return {"辛苦啦，" + name + "陪你歇一会儿。", "记得喝口水、伸个懒腰哦～"};
  if (has_any(message, {"开心", "高兴", "哈哈", "好耶"}))
    return {"嘿嘿，看到你开心，" + name + "也开心！", "一起转个圈圈吧～"};
  if (has_any(message, {"难过", "伤心", "不开心", "烦"}))
    return {"抱抱你。", name + "会一直在这里陪着你的。"};
  if (has_any(message, {"谢谢", "感谢"})) return {"不客气～", "能帮上忙，" + name + "很高兴。"};
  if (has_any(message, {"?", "？", "吗", "怎么", "为什么"}))
    return {"嗯……让" + name + "想一想。", "我觉得你心里已经有答案啦！"};
  return {name + "听到啦：「" + clip(message, 40) + "」", "我会一直在这里陪着你～"};
}

}  // namespace nubo::service
