/*
 * Runs risk_of over a table that pairs a change kind and an effect with the one risk expected.
 * Because risk_of returns at the first check that applies, the rows pin down the order of its
 * checks as well as their results. Several rows differ from a neighbour in a single input, which
 * shows what decides the outcome.
 */
#include "policy/risk.h"

#include <gtest/gtest.h>

#include "model/effect_fixtures.h"

namespace vantorquill::policy {
namespace {

using namespace model::fixtures;
using model::FileOperation;

TEST(RiskOf, RanksWhatAReviewerMustSee) {
  // Shared by two rows so that only the change kind differs: added gives Credential, while removed
  // returns None before any path is looked at.
  const CanonicalEffect key_read =
      accessed(FileOperation::Read, path("$HOME/.ssh/id_rsa", PathClass::CredentialSensitive));
  struct Case {
    const char* name;
    ChangeKind change;
    CanonicalEffect effect;
    Risk want;
  };
  // In the rename row the source is a plain temp path, so Credential is found only if both ends
  // are examined. The same curl execution is NewProgram when added and None when changed. Opening
  // .bashrc counts as a write only with the write intent; without it the result is None. A write
  // to /dev/null has the Device class, which matches neither write risk.
  const Case cases[] = {
      {"credential read", ChangeKind::Added, key_read, Risk::Credential},
      {"a removed credential read is no longer done", ChangeKind::Removed, key_read, Risk::None},
      {"credential as the far end of a rename", ChangeKind::Added,
       model::FileRename{CC, chain_of(CC), path("$TMP/k", PathClass::Temp),
                         path("$HOME/.ssh/authorized_keys", PathClass::CredentialSensitive)},
       Risk::Credential},
      {"a program under a credential path is not the finding", ChangeKind::Added,
       accessed(FileOperation::Read, path("$WORKSPACE/a.c"),
                exe("$HOME/.ssh/tool", PathClass::CredentialSensitive)),
       Risk::None},
      {"inet connect", ChangeKind::Added, connection(model::Inet{"127.0.0.1", 18082}),
       Risk::Network},
      {"changed inet6 connect", ChangeKind::Changed, connection(model::Inet6{"2001:db8::1", 443}),
       Risk::Network},
      {"unix socket is local", ChangeKind::Added,
       connection(
           model::Unix{path("/run/dbus/system_bus_socket", PathClass::OutsideDeclaredRoots)}),
       Risk::None},
      {"new program from the workspace", ChangeKind::Added,
       executed(SH, exe("$WORKSPACE/build/payload", PathClass::Workspace)), Risk::ProgramFromWork},
      {"new program from temp", ChangeKind::Added, executed(SH, exe("$TMP/x/run", PathClass::Temp)),
       Risk::ProgramFromWork},
      {"new system program", ChangeKind::Added, executed(SH, exe("/usr/bin/curl")),
       Risk::NewProgram},
      {"changed execution ran before", ChangeKind::Changed, executed(SH, exe("/usr/bin/curl")),
       Risk::None},
      {"write outside the roots", ChangeKind::Added,
       accessed(FileOperation::Write, path("/srv/out", PathClass::OutsideDeclaredRoots)),
       Risk::WriteOutside},
      {"create of a system file", ChangeKind::Added,
       accessed(FileOperation::Create, path("/etc/cron.d/x", PathClass::System)),
       Risk::WriteOutside},
      {"open for writing into home", ChangeKind::Added,
       accessed(FileOperation::Open, path("$HOME/.bashrc", PathClass::Home), CC, intent(true)),
       Risk::WriteHome},
      {"read in home", ChangeKind::Added,
       accessed(FileOperation::Open, path("$HOME/.bashrc", PathClass::Home)), Risk::None},
      {"device writes are ordinary", ChangeKind::Added,
       accessed(FileOperation::Write, path("/dev/null", PathClass::Device)), Risk::None},
      {"workspace write", ChangeKind::Added, opened("$WORKSPACE/build/a.o", true), Risk::None},
      {"spawn", ChangeKind::Added, spawned(SH), Risk::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A mismatch does not stop the loop, so one run reports each failing row under its name.
    EXPECT_EQ(risk_of(c.change, c.effect), c.want);
  }
}

}  // namespace
}  // namespace vantorquill::policy
