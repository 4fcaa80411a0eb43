// The service's own HTML pages: home, adoption list, and the sign-in confirmation pages.
#pragma once

#include <string>
#include <vector>

#include "service/pet_service.h"
#include "service/store.h"

namespace nubo::service {

std::string html_escape(const std::string& text);

std::string home_page();
std::string adopt_page(const std::vector<Pet>& adoptable);
// The confirmation page of a sign-in attempt; `form_action` is the path its forms post to and
// `attempt_field`/`attempt_id` the hidden field naming the attempt.
std::string login_page(LoginKind kind, const LoginPageView& view, const std::string& form_action,
                       const std::string& attempt_field, const std::string& attempt_id);
std::string message_page(const std::string& title, const std::string& text);

}  // namespace nubo::service
