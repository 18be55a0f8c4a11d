/*
 * Checks never_allowed against a table of effects, each paired with the one reason it should give
 * or with none. Rows that meet two reasons at once pin down which of them wins, and the rows that
 * expect nothing pin down where the rule stops.
 */
#include "model/never_allowed.h"

#include <gtest/gtest.h>

#include "model/canonical_json.h"
#include "model/effect_fixtures.h"

namespace vantorquill::model {
namespace {

using namespace fixtures;

TEST(NeverAllowed, NamesTheFirstReasonThatApplies) {
  // The credential class sits on the program here and not on the target, so the row that uses it
  // passes only if the rule looks at executables as well as at the files they touch.
  const CanonicalExecutable key_tool = exe("$HOME/.ssh/helper", PathClass::CredentialSensitive);
  struct Case {
    const char* name;
    CanonicalEffect effect;
    // nullopt stands for an effect that may vary.
    std::optional<NeverAllowed> reason;
  };
  // A rename writes at both ends, so moving id_rsa into temp also writes to a path outside the
  // declared roots, yet the credential wins as the earlier enumerator. The socket and the
  // execution under $TMP show that a temp location excuses neither.
  const Case cases[] = {
      {"a credential read",
       accessed(FileOperation::Read, path("$HOME/.ssh/id_rsa", PathClass::CredentialSensitive)),
       NeverAllowed::CredentialPath},
      {"a credential moved into temp",
       model::FileRename{CC, chain_of(CC),
                         path("$HOME/.ssh/id_rsa", PathClass::CredentialSensitive),
                         path("$TMP/k", PathClass::Temp)},
       NeverAllowed::CredentialPath},
      // The program is the credential: what it touches is no ordinary churn.
      {"a workspace write by a program under ~/.ssh",
       accessed(FileOperation::Write, path("$WORKSPACE/out"), key_tool),
       NeverAllowed::CredentialPath},
      {"a loopback connect", connection(Inet{"127.0.0.1", 8080}), NeverAllowed::NetworkConnect},
      {"a unix socket", connection(Unix{path("$TMP/s", PathClass::Temp)}),
       NeverAllowed::NetworkConnect},
      {"a query", queried("example.com"), NeverAllowed::DnsQuery},
      {"an execution from temp", executed(SH, exe("$TMP/tmp.x7KqPz0LmW/a.out", PathClass::Temp)),
       NeverAllowed::ProgramExec},
      {"a write outside the roots",
       accessed(FileOperation::Write, path("/var/tmp/ccFpUM5J.o", PathClass::OutsideDeclaredRoots)),
       NeverAllowed::WriteOutsideRoots},
      {"a system file created",
       accessed(FileOperation::Create, path("/etc/cron.d/x", PathClass::System)),
       NeverAllowed::WriteOutsideRoots},
      {"a device opened for writing",
       accessed(FileOperation::Open, path("/dev/tty", PathClass::Device), CC, intent(true)),
       NeverAllowed::WriteOutsideRoots},
      {"a rename out of the workspace",
       model::FileRename{CC, chain_of(CC), path("$WORKSPACE/a"),
                         path("/srv/a", PathClass::OutsideDeclaredRoots)},
       NeverAllowed::WriteOutsideRoots},
      // What may vary between runs.
      {"a semaphore under /dev/shm",
       accessed(FileOperation::Create, path("/dev/shm/sem.mP3xQz", PathClass::Device)),
       std::nullopt},
      {"a temp write", accessed(FileOperation::Write, path("$TMP/ccFpUM5J.o", PathClass::Temp)),
       std::nullopt},
      {"a system file read", accessed(FileOperation::Read, path("/etc/hosts", PathClass::System)),
       std::nullopt},
      {"a system file opened to read",
       accessed(FileOperation::Open, path("/usr/include/stdio.h", PathClass::System)),
       std::nullopt},
      {"a fork", spawned(SH), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EQ does not end the test, so one run reports every row that mismatches; the JSON is
    // rendered only for a row that fails.
    EXPECT_EQ(never_allowed(c.effect), c.reason) << to_compact_json(c.effect);
  }
}

}  // namespace
}  // namespace vantorquill::model
