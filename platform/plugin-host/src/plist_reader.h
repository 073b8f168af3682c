// A reader for the XML property lists of plug-in bundles: dictionaries, arrays, strings,
// booleans and numbers (kept as text). Enough for Info.plist, not a general plist parser.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kestrune::platform {

struct PlistValue;
using PlistDict = std::map<std::string, PlistValue>;
using PlistArray = std::vector<PlistValue>;

struct PlistValue {
  // string, integer and real values are all held as their text
  std::variant<std::string, bool, PlistArray, PlistDict> value;

  const std::string* AsString() const { return std::get_if<std::string>(&value); }
  const PlistArray* AsArray() const { return std::get_if<PlistArray>(&value); }
  const PlistDict* AsDict() const { return std::get_if<PlistDict>(&value); }
  // The entry under `key` when this is a dictionary holding it, else null.
  const PlistValue* Find(const std::string& key) const;
};

// Parses the document's top-level value. On failure returns the problem as one line.
std::variant<PlistValue, std::string> ParsePlist(const std::string& xml);

}  // namespace kestrune::platform
