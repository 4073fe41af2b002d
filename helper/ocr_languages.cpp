// The tag's language (and, for Chinese, its script or region) picks the data;
// Tesseract names its data after ISO 639-2 codes.
#include "helper/ocr_languages.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace bm::helper {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which non-ASCII bytes become
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string tesseract_language_for(std::string_view tag) {
  // Keys must be lower case, since the tag is lowered before the lookup; nb, nn and no share one
  // data name.
  static const std::map<std::string, std::string, std::less<>> kByLanguage = {
      {"af", "afr"}, {"ar", "ara"}, {"be", "bel"}, {"bg", "bul"}, {"bn", "ben"}, {"ca", "cat"}, {"cs", "ces"},
      {"cy", "cym"}, {"da", "dan"}, {"de", "deu"}, {"el", "ell"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"},
      {"et", "est"}, {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"}, {"fr", "fra"}, {"ga", "gle"}, {"gl", "glg"},
      {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"id", "ind"}, {"is", "isl"}, {"it", "ita"},
      {"ja", "jpn"}, {"ko", "kor"}, {"la", "lat"}, {"lt", "lit"}, {"lv", "lav"}, {"ms", "msa"}, {"mt", "mlt"},
      {"nb", "nor"}, {"nl", "nld"}, {"nn", "nor"}, {"no", "nor"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"},
      {"ru", "rus"}, {"sk", "slk"}, {"sl", "slv"}, {"sq", "sqi"}, {"sr", "srp"}, {"sv", "swe"}, {"sw", "swa"},
      {"ta", "tam"}, {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"}, {"ur", "urd"}, {"vi", "vie"},
  };
  std::string t = lower(tag);
  // Both separators are accepted: "pt_BR" becomes "pt-br", whose language is "pt". A tag without a
  // separator is taken whole.
  std::replace(t.begin(), t.end(), '_', '-');
  std::string language = t.substr(0, t.find('-'));
  if (language == "zh") {
    // The leading hyphen ties each match to the start of a subtag. "zh-TW" gives chi_tra, while
    // plain "zh" and "zh-CN" fall through to chi_sim.
    bool traditional = t.find("-hant") != std::string::npos || t.find("-tw") != std::string::npos ||
                       t.find("-hk") != std::string::npos || t.find("-mo") != std::string::npos;
    return traditional ? "chi_tra" : "chi_sim";
  }
  auto it = kByLanguage.find(language);
  return it == kByLanguage.end() ? std::string() : it->second;
}

std::string tesseract_language_list(const std::vector<std::string>& tags, bool auto_detect,
                                    const std::vector<std::string>& installed) {
  std::vector<std::string> chosen;
  auto add = [&](const std::string& name) {
    bool have = std::find(installed.begin(), installed.end(), name) != installed.end();
    // Tags can share data: "en-US" and "en-GB" both give "eng", which is kept once, at its first
    // place.
    if (!name.empty() && have && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) {
      chosen.push_back(name);
    }
  };
  for (const std::string& tag : tags) add(tesseract_language_for(tag));
  if (auto_detect) {
    for (const std::string& name : installed) {
      // These two are Tesseract's orientation and script detection and its equation data, not
      // languages to read.
      if (name != "osd" && name != "equ") add(name);
    }
  }
  // This fallback is returned without checking that it is installed.
  if (chosen.empty()) return "eng";
  std::string joined;
  // With both installed, "de-DE" and "en" give "deu+eng".
  for (const std::string& name : chosen) joined += (joined.empty() ? "" : "+") + name;
  return joined;
}

}  // namespace bm::helper
