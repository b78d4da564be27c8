// The texts of settings problems.
#include "control/SettingsCheck.h"

namespace {

std::string Joined(const std::vector<TSettingProblem>& problems) {
    std::string text;
    for (const TSettingProblem& problem : problems) {
        if (!text.empty()) text += "\n";
        text += problem.Text();
    }
    return text;
}

}  // namespace

std::string TSettingProblem::Text() const { return Place.empty() ? Message : Place + ": " + Message; }

ESettingsError::ESettingsError(std::vector<TSettingProblem> problems)
    : EIdException("ESettingsError", Joined(problems)), problems_(std::move(problems)) {}
