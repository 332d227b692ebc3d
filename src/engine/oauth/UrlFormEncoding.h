// UrlFormEncoding: application/x-www-form-urlencoded bodies and URL queries, both ways
// (RFC 3986 percent-encoding; '+' read as a space).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Name and value pairs of a form, in order.
using TUrlFormFields = std::vector<std::pair<std::string, std::string>>;

// Percent-encoding of one value: the unreserved characters stay, every other byte is %XX.
std::string UrlFormEncode(std::string_view Value);
// "a=1&b=2" from the fields, each name and value encoded.
std::string UrlFormBody(const TUrlFormFields& Fields);
// Decodes %XX escapes and '+' (a space); a '%' without two hex digits stays as it is.
std::string UrlFormDecode(std::string_view Text);
// "a=1&b=2" -> {a: 1, b: 2}, each name and value decoded; a later name wins.
std::map<std::string, std::string> ParseUrlForm(std::string_view Text);
