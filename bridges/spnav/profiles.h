// Shaping per application: a profile is a Shaping chosen by the name a client gives itself
// (libspnav's spnav_client_name), or, for a client that gives none, by its program's names, so
// that a CAD program and a modeller on the same device get different settings. A client whose
// names no profile matches gets the global shaping.
//
// A profile's name is either an exact name or a glob pattern, where `*` stands for any run of
// characters and `?` for one character; there is no escape, so a name holding either is a
// pattern. Names compare regardless of ASCII case. Of the profiles that match a name, the most
// specific wins, and the choice never depends on the order in which they were given:
//   1. an exact name over any pattern;
//   2. then the longer pattern ("blender-4*" over "blender*");
//   3. then, between patterns of the same length, the one with fewer `*`
//      ("blender-?" over "blender*" over "*blender");
//   4. then the one whose case-folded name sorts first, byte by byte.
#ifndef BRIDGES_SPNAV_PROFILES_H_
#define BRIDGES_SPNAV_PROFILES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/spnav/shaping.h"

namespace spcball::spnav {

struct Profile {
  std::string name;
  Shaping shaping;

  friend bool operator==(const Profile&, const Profile&) = default;
};

bool isNamePattern(std::string_view profileName);

// Whether `pattern` (a profile's name, exact or glob) matches the client name `name`.
bool nameMatches(std::string_view pattern, std::string_view name);

// Whether two profile names are the same name, which they are regardless of ASCII case, as
// profilesError() tells.
bool sameProfileName(std::string_view first, std::string_view second);

// The profile whose name is `name` (sameProfileName), or nullptr, as for the empty name, which
// stands for the global shaping.
const Profile* profileNamed(const std::vector<Profile>& profiles, std::string_view name);
Profile* profileNamed(std::vector<Profile>& profiles, std::string_view name);

// Whether `first` wins over `second` when both match a name (rules 1 to 4 above).
bool isMoreSpecific(const Profile& first, const Profile& second);

// The profile for a client called `name`, or nullptr: the global shaping applies.
const Profile* chooseProfile(const std::vector<Profile>& profiles, std::string_view name);
// The most specific of the profiles that match any of `names` (a program's, see
// program_names.h), or nullptr.
const Profile* chooseProfile(const std::vector<Profile>& profiles,
                             const std::vector<std::string>& names);

// What is wrong with a set of profiles (an empty name, two names that differ only in case, a
// profile's shaping), or nothing.
std::optional<std::string> profilesError(const std::vector<Profile>& profiles);

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_PROFILES_H_
