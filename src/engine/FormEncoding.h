// FormEncoding: application/x-www-form-urlencoded bodies and URL queries, both ways
// (RFC 3986 percent-encoding; '+' read as a space).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Name and value pairs of a form, in order.
using TFormFields = std::vector<std::pair<std::string, std::string>>;

// Percent-encoding of one value: the unreserved characters stay, every other byte is %XX.
std::string FormEncode(std::string_view Value);
// "a=1&b=2" from the fields, each name and value encoded.
std::string FormBody(const TFormFields& Fields);
// Decodes %XX escapes and '+' (a space); a '%' without two hex digits stays as it is.
std::string FormDecode(std::string_view Text);
// "a=1&b=2" -> {a: 1, b: 2}, each name and value decoded; a later name wins.
std::map<std::string, std::string> ParseForm(std::string_view Text);
