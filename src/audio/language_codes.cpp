// The names whisper models give their languages, with their ISO-639-1 codes.
// Whisper's own short form for Javanese ("jw") is not ISO; "jv" is sent.
#include "audio/language_codes.h"

#include <algorithm>
#include <utility>

#include "core/utf8.h"

namespace bm::audio {
namespace {

// Turns the language a model reports, as a two-letter code or an English name, into a two-letter
// code. iso639_1_code lowers the input first, lets two-letter input through without consulting
// this table, and compares anything else with each name in turn. Only the input is lowered, so a
// name added here must be in lower case or it will not match. Several names may share a code, as
// "castilian" and "spanish" do, and since no name occurs twice the order of rows does not matter.
constexpr std::pair<std::string_view, std::string_view> kNames[] = {
    {"afrikaans", "af"},  {"albanian", "sq"},     {"amharic", "am"},      {"arabic", "ar"},
    {"armenian", "hy"},   {"assamese", "as"},     {"azerbaijani", "az"},  {"bashkir", "ba"},
    {"basque", "eu"},     {"belarusian", "be"},   {"bengali", "bn"},      {"bosnian", "bs"},
    {"breton", "br"},     {"bulgarian", "bg"},    {"burmese", "my"},      {"castilian", "es"},
    {"catalan", "ca"},    {"chinese", "zh"},      {"croatian", "hr"},     {"czech", "cs"},
    {"danish", "da"},     {"dutch", "nl"},        {"english", "en"},      {"estonian", "et"},
    {"faroese", "fo"},    {"finnish", "fi"},      {"flemish", "nl"},      {"french", "fr"},
    {"galician", "gl"},   {"georgian", "ka"},     {"german", "de"},       {"greek", "el"},
    {"gujarati", "gu"},   {"haitian", "ht"},      {"haitian creole", "ht"}, {"hausa", "ha"},
    {"hebrew", "he"},     {"hindi", "hi"},        {"hungarian", "hu"},    {"icelandic", "is"},
    {"indonesian", "id"}, {"italian", "it"},      {"japanese", "ja"},     {"javanese", "jv"},
    {"kannada", "kn"},    {"kazakh", "kk"},       {"khmer", "km"},        {"korean", "ko"},
    {"lao", "lo"},        {"latin", "la"},        {"latvian", "lv"},      {"letzeburgesch", "lb"},
    {"lingala", "ln"},    {"lithuanian", "lt"},   {"luxembourgish", "lb"}, {"macedonian", "mk"},
    {"malagasy", "mg"},   {"malay", "ms"},        {"malayalam", "ml"},    {"maltese", "mt"},
    {"mandarin", "zh"},   {"maori", "mi"},        {"marathi", "mr"},      {"moldavian", "ro"},
    {"moldovan", "ro"},   {"mongolian", "mn"},    {"myanmar", "my"},      {"nepali", "ne"},
    {"norwegian", "no"},  {"nynorsk", "nn"},      {"occitan", "oc"},      {"panjabi", "pa"},
    {"pashto", "ps"},     {"persian", "fa"},      {"polish", "pl"},       {"portuguese", "pt"},
    {"punjabi", "pa"},    {"pushto", "ps"},       {"romanian", "ro"},     {"russian", "ru"},
    {"sanskrit", "sa"},   {"serbian", "sr"},      {"shona", "sn"},        {"sindhi", "sd"},
    {"sinhala", "si"},    {"sinhalese", "si"},    {"slovak", "sk"},       {"slovenian", "sl"},
    {"somali", "so"},     {"spanish", "es"},      {"sundanese", "su"},    {"swahili", "sw"},
    {"swedish", "sv"},    {"tagalog", "tl"},      {"tajik", "tg"},        {"tamil", "ta"},
    {"tatar", "tt"},      {"telugu", "te"},       {"thai", "th"},         {"tibetan", "bo"},
    {"turkish", "tr"},    {"turkmen", "tk"},      {"ukrainian", "uk"},    {"urdu", "ur"},
    {"uzbek", "uz"},      {"valencian", "ca"},    {"vietnamese", "vi"},   {"welsh", "cy"},
    {"yiddish", "yi"},    {"yoruba", "yo"},       {"norwegian bokmal", "nb"}, {"norwegian bokmål", "nb"},
};

// Accepts lower case only, so it must run after the lowering. An empty string passes, which is why
// the caller tests the length first.
bool ascii_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z'); });
}

}  // namespace

std::optional<std::string> iso639_1_code(std::string_view reported) {
  const std::string lower = ascii_lower(reported);
  // "EN" gives "en", but "xx" also comes back as "xx": a result does not prove that the code is in
  // the table. Two characters that are not both letters, such as "e1", go on to the scan and find
  // nothing.
  if (lower.size() == 2 && ascii_letters(lower)) return lower == "jw" ? std::string("jv") : lower;
  // The whole name has to match, so "Haitian Creole" gives "ht" while "english (us)" gives none.
  for (const auto& [name, code] : kNames)
    if (name == lower) return std::string(code);
  return std::nullopt;
}

}  // namespace bm::audio
