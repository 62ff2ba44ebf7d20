/*
 * Matches client names against profile names and picks the profile that applies. chooseProfile()
 * filters with nameMatches() and settles competing matches with isMoreSpecific(), while
 * profileNamed() looks a profile up by its own name and treats wildcards as plain characters. The
 * pointers returned point into the caller's vector, so they last only until it is changed.
 * profilesError() rejects the sets for which these rules would give no clear answer.
 */
#include "bridges/spnav/profiles.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "host/letter_case.h"

namespace spcball::spnav {
namespace {

// Greedy matching that goes back only to the last `*`: linear in practice and never worse than
// the product of the lengths, whatever the pattern.
bool globMatches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  // `star` is the place of the last `*` met, and starName is where in the name the text after that
  // `*` is being tried.
  std::optional<std::size_t> star;
  std::size_t starName = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starName = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || host::lowered(pattern[p]) == host::lowered(name[n]))) {
      ++p;
      ++n;
    } else if (star) {
      // On a mismatch the last `*` takes one more character and the rest of the pattern starts
      // again. For "b*er" and "blender" the `e` at index 2 matches but `n` is not `r`; later tries
      // reach the "er" at the end.
      p = *star + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  // The name is used up, so what remains of the pattern can match only if it is all `*`, each
  // standing for nothing.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

}  // namespace

bool isNamePattern(std::string_view profileName) {
  return profileName.find_first_of("*?") != std::string_view::npos;
}

bool nameMatches(std::string_view pattern, std::string_view name) {
  if (!isNamePattern(pattern)) {
    return pattern.size() == name.size() && host::lowered(pattern) == host::lowered(name);
  }
  return globMatches(pattern, name);
}

bool sameProfileName(std::string_view first, std::string_view second) {
  return first.size() == second.size() && host::lowered(first) == host::lowered(second);
}

const Profile* profileNamed(const std::vector<Profile>& profiles, std::string_view name) {
  if (name.empty()) {
    return nullptr;
  }
  const auto found = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& profile) {
    return sameProfileName(profile.name, name);
  });
  return found != profiles.end() ? &*found : nullptr;
}

Profile* profileNamed(std::vector<Profile>& profiles, std::string_view name) {
  // as_const selects the const overload, without which this would call itself. Casting const away
  // is sound because the caller's vector is not const.
  return const_cast<Profile*>(profileNamed(std::as_const(profiles), name));
}

bool isMoreSpecific(const Profile& first, const Profile& second) {
  const auto rank = [](const Profile& profile) {
    // Tuples compare from left to right: false sorts before true, so exact names lead, and the
    // negated length puts longer names first. "a?c" and "a*c" tie on both, and "a?c" wins with 0
    // stars against 1.
    const auto stars = std::count(profile.name.begin(), profile.name.end(), '*');
    // Smaller is more specific.
    return std::make_tuple(isNamePattern(profile.name), -static_cast<long>(profile.name.size()),
                           stars, host::lowered(profile.name));
  };
  return rank(first) < rank(second);
}

const Profile* chooseProfile(const std::vector<Profile>& profiles, std::string_view name) {
  // Needed because a profile called "*" would otherwise match a client without a name.
  if (name.empty()) {
    return nullptr;
  }
  const Profile* chosen = nullptr;
  for (const Profile& profile : profiles) {
    if (nameMatches(profile.name, name) &&
        (chosen == nullptr || isMoreSpecific(profile, *chosen))) {
      chosen = &profile;
    }
  }
  return chosen;
}

const Profile* chooseProfile(const std::vector<Profile>& profiles,
                             const std::vector<std::string>& names) {
  const Profile* chosen = nullptr;
  // The best match over all the names wins, not that of the first name. For "python3" and
  // "blender" with profiles "python*" and "blender", the exact "blender" is chosen.
  for (const std::string& name : names) {
    const Profile* profile = chooseProfile(profiles, name);
    if (profile != nullptr && (chosen == nullptr || isMoreSpecific(*profile, *chosen))) {
      chosen = profile;
    }
  }
  return chosen;
}

std::optional<std::string> profilesError(const std::vector<Profile>& profiles) {
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const Profile& profile = profiles[i];
    if (profile.name.empty()) {
      return "a profile has an empty name";
    }
    if (const auto error = shapingError(profile.shaping)) {
      return "profile \"" + profile.name + "\": " + *error;
    }
    // Comparing with earlier profiles alone covers each pair once. Two names equal after folding
    // would tie in isMoreSpecific(), and the choice would then depend on their order.
    for (std::size_t j = 0; j < i; ++j) {
      if (host::lowered(profiles[j].name) == host::lowered(profile.name)) {
        return "profiles \"" + profiles[j].name + "\" and \"" + profile.name +
               "\" differ only in case, and names are matched regardless of case";
      }
    }
  }
  return std::nullopt;
}

}  // namespace spcball::spnav
