/*
 * Puts server names into one letter case and reads and checks NAME=UPSTREAM pairs. LowerCaseName
 * walks the text one UTF-8 sequence at a time: DecodeUtf8 gives the code point, the locale maps
 * it, EncodeUtf8 writes it back. ParseNamePair only splits and lower-cases; whether the pair is
 * usable is left to NamePairProblem, which returns the first problem it finds.
 */
#include "base/names.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cstdint>

namespace tolvex {
namespace {

// glibc's C.UTF-8 locale carries the Unicode simple case mappings; made once, never freed.
locale_t Utf8Locale() {
  // When the locale cannot be made this is null, and LowerCaseName then changes only A to Z.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Decodes one well-formed UTF-8 sequence at s (shortest form, no surrogates, at most
// U+10FFFF); gives its length, or 0 when the bytes there are not one.
std::size_t DecodeUtf8(std::string_view s, char32_t* out) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // Reads the first byte unchecked, so s must not be empty; the loop in LowerCaseName sees to
  // that.
  std::uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || s.size() < len) return 0;
  // The shift leaves just the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. C3 89 gives 3, then (3 << 6) | 9 = 0xC9.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Smallest code point for each length, indexed by len. C0 AF decodes to 0x2F, below 0x80, and is
  // refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

void EncodeUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string LowerCaseName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  locale_t locale = Utf8Locale();
  while (!name.empty()) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(name, &cp);
    if (len == 0) {  // not UTF-8: the byte stays
      out.push_back(name.front());
      name.remove_prefix(1);
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
    } else {
      char32_t lower = locale != static_cast<locale_t>(nullptr)
                           ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale))
                           : cp;
      // Encoded anew because the lower-case form may have another length: the Kelvin sign U+212A
      // takes three bytes, its lower-case k one.
      EncodeUtf8(lower, &out);
    }
    name.remove_prefix(len);
  }
  return out;
}

std::optional<NamePair> ParseNamePair(std::string_view text) {
  auto eq = text.find('=');
  // A second "=" makes the text ambiguous, so a=b=c gives no pair, while "=" alone gives two empty
  // sides.
  if (eq == std::string_view::npos || text.find('=', eq + 1) != std::string_view::npos) return std::nullopt;
  return NamePair{LowerCaseName(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

std::string NamePairProblem(const NamePair& pair) {
  auto printable = [](std::string_view text) {
    for (unsigned char c : text)
      if (c <= 0x20 || c == 0x7f) return false;
    return true;
  };
  if (pair.name.empty()) return "the name is empty";
  if (!printable(pair.name)) return "the name holds a space or a control character";
  std::string_view upstream = pair.upstream;
  // The last colon separates the port, so an IPv6 host keeps its own: [::1]:443 splits into [::1]
  // and 443.
  auto colon = upstream.rfind(':');
  // Comes before the messages that quote the upstream, so that none of them repeats a control
  // character.
  if (!printable(upstream)) return "the upstream holds a space or a control character";
  if (colon == std::string_view::npos)
    return "the upstream '" + pair.upstream + "' is not HOST:PORT";
  std::string_view host = upstream.substr(0, colon), port = upstream.substr(colon + 1);
  // Brackets are taken off before the test for emptiness, so []:80 counts as having no host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return "the upstream '" + pair.upstream + "' has no host";
  bool portOk;
  // An empty port also takes this branch and is refused by the test below. A number too large for
  // unsigned fails through ec, and leading zeros are accepted: 0443 is 443.
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    portOk = !port.empty() && ec == std::errc() && end == port.data() + port.size() && number >= 1 && number <= 65535;
  } else {  // a service name, as the resolver knows them
    // Lower-case letters only: https passes, HTTPS does not. The name is not looked up here.
    portOk = port.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
  }
  if (!portOk)
    return "the upstream '" + pair.upstream + "' has no port from 1 to 65535";
  return {};
}

}  // namespace tolvex
