// Chat replies of the local pet service. The built-in responder answers in Chinese, in character,
// from a few templates; a language-model runner can take its place.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/store.h"

namespace nubo::service {

// Answers `message` to `pet`, given the conversation so far (oldest first, without `message`).
// The reply comes in pieces, shown one after another. May throw; the caller turns that into a
// refusal the user can read.
using Responder = std::function<std::vector<std::string>(const Pet& pet, const std::string& message,
                                                         const std::vector<ChatLine>& history)>;

std::vector<std::string> builtin_reply(const Pet& pet, const std::string& message,
                                       const std::vector<ChatLine>& history);

}  // namespace nubo::service
