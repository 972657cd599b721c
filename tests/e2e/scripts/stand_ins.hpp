#pragma once
// Stand-ins for the package tools the set-up scripts call, shared by the scripts' tests. Each
// logs its call ("NAME ARGS...") to $FAKE_LOG.

namespace kestrune::testing {

// dpkg-query reports every package asked about as installed except those named in
// FAKE_NOT_INSTALLED (not listed at all) and FAKE_CONFIG_FILES (removed, their configuration
// kept).
inline constexpr const char* kFakeDpkgQuery = R"(#!/bin/bash
echo "dpkg-query $*" >>"$FAKE_LOG"
for p in "${@:3}"; do
  case " $FAKE_NOT_INSTALLED " in *" $p "*) continue ;; esac
  case " $FAKE_CONFIG_FILES " in *" $p "*) echo "config-files $p"; continue ;; esac
  echo "installed $p"
done
)";
inline constexpr const char* kFakeAptGet = "#!/bin/bash\necho \"apt-get $*\" >>\"$FAKE_LOG\"\n";
inline constexpr const char* kFakeSudo = "#!/bin/bash\nexec \"$@\"\n";
// A sudo that says it was used.
inline constexpr const char* kLoggingSudo =
    "#!/bin/bash\necho \"sudo $*\" >>\"$FAKE_LOG\"\nexec \"$@\"\n";
// A sudo that this user cannot use, as for a user without the right or when no password is
// given: it says why and fails.
inline constexpr const char* kRefusingSudo = R"(#!/bin/bash
echo "sudo $*" >>"$FAKE_LOG"
echo "sudo: a password is required" >&2
exit 1
)";
// id, for a user whose id is $FAKE_UID.
inline constexpr const char* kFakeId = R"(#!/bin/bash
if [ "$1" = -u ]; then echo "$FAKE_UID"; else echo "uid=$FAKE_UID"; fi
)";

}  // namespace kestrune::testing
