/*
 * Saves the changed settings through a chain of checks, each of which passes or returns with a
 * message or a question left in the shared state. After a question, save() has to be called again,
 * and it then runs its checks from the top. Only once the file is written do the settings count as
 * saved, and only then is the server asked to read it.
 */
#include "tools/tune/tune_saving.h"

#include <stdexcept>

#include "tools/config/serve_settings.h"
#include "tools/tune/config_saving.h"
#include "tools/tune/reload_report.h"
#include "tools/tune/tune_settings.h"

namespace spcball::tools {
namespace {

// Whether the text of the file at `path`, read as `spcball serve` reads its configuration,
// gives the profile `profile` (empty: [serve]) the shaping `expected`.
bool readsBackAs(const std::string& text, const std::string& path, const std::string& profile,
                 const spnav::Shaping& expected, std::string& why) {
  ServeSettings serve;
  if (!readServeSettingsText(text, path, serve, why)) {
    return false;
  }
  // Reading without an error is not enough, as a valid file can still give other values. A profile
  // the text does not have gets the [serve] shaping here, so it passes only if that is equal.
  if (profileShaping(serve, profile) != expected) {
    why = "the written file reads back with other settings than the view shows; nothing saved";
    return false;
  }
  return true;
}

}  // namespace

TuneSaving::TuneSaving(TuneClient& client, TuneSettings& settings, TuneState& state,
                       const TuneViewOptions& options)
    : client_(client), settings_(settings), state_(state), options_(options) {}

void TuneSaving::save(bool overwrite) {
  if (!settings_.shaping()) {
    state_.say("not saved: " + settings_.error(), true);
    return;
  }
  if (!settings_.unsaved()) {
    state_.say("nothing to save: the file has these settings");
    return;
  }
  if (!options_.serverUser.empty() && !state_.serversFileConfirmed) {
    state_.mode = TuneMode::kAskServersFile;
    return;
  }
  // This comes before the text and shaping are taken below, because a rebase inside it can change
  // both.
  if (!ontoTheFileAsItIs(overwrite)) {
    return;
  }
  const spnav::Shaping expected = *settings_.shaping();
  const SaveOutcome outcome = saveFileText(
      options_.configPath, settings_.text(), [&](const std::string& written, std::string& why) {
        return readsBackAs(written, options_.configPath, settings_.profile(), expected, why);
      });
  switch (outcome.kind) {
    case SaveOutcome::Kind::kReadOnly:
      state_.readOnlyReason = outcome.message;
      state_.mode = TuneMode::kAskReadOnly;
      return;
    case SaveOutcome::Kind::kUnsafe:
    case SaveOutcome::Kind::kFailed:
      state_.say("not saved: " + outcome.message, true);
      return;
    case SaveOutcome::Kind::kSaved:
      break;
  }
  settings_.markSaved();
  haveTheServerReadIt(expected);
}

bool TuneSaving::ontoTheFileAsItIs(bool overwrite) {
  std::string current;
  try {
    current = readFileText(options_.configPath).value_or("");
  } catch (const std::runtime_error& failure) {
    state_.say(std::string("not saved: ") + failure.what(), true);
    return false;
  }
  // A file without text counts as empty, which equals the saved text when the view started without
  // a file.
  if (current == settings_.savedText()) {
    return true;
  }
  if (!overwrite) {
    state_.mode = TuneMode::kAskOverwrite;
    return false;
  }
  std::string why;
  if (!settings_.rebase(current, why)) {
    state_.say("not saved: the file as it is now does not read: " + why, true);
    return false;
  }
  // rebase() also succeeds when the file reads by itself but not with the changes on it, so the
  // shaping has to be checked again.
  if (!settings_.shaping()) {
    state_.say("not saved: with the file as it is now, " + settings_.error(), true);
    return false;
  }
  return true;
}

// Once the connection is lost no reload is tried, and the report says so. Unless the server
// answers that it is done, `inForce` and `discardTo` keep their values, although the file is
// already written.
void TuneSaving::haveTheServerReadIt(const spnav::Shaping& saved) {
  const TuneClient::Result answer =
      state_.serverLost ? TuneClient::Result::kConnectionLost : client_.reload();
  state_.serverLost = answer == TuneClient::Result::kConnectionLost;
  if (answer == TuneClient::Result::kDone) {
    state_.inForce = saved;
    state_.discardTo = saved;
  }
  const ReloadReport report = reportReload(answer, options_.configPath, options_.asRoot);
  state_.say(report.text, report.error);
}

}  // namespace spcball::tools
