#pragma once
// How an installation reports its progress: human lines on standard error, or one compact JSON
// object per line on standard output.
namespace kestrune::setup::model {

enum class ProgressFormat { Human, Json };

}  // namespace kestrune::setup::model
