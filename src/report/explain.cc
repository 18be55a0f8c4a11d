// explain: findings and warnings rendered for people. Every value from outside the program
// (paths, families, rule ids, messages) passes through `outside` before it is written.
#include "report/explain.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include "model/volatile_names.h"
#include "model/warning_codes.h"
#include "policy/risk.h"
#include "report/report.h"
#include "support/overloaded.h"
#include "support/text.h"

namespace vantorquill::report {
namespace {

using model::CanonicalEffect;
using model::CanonicalExecutable;
using model::CanonicalPath;
using policy::ChangeKind;
using policy::EffectKind;
using policy::FindingAction;
using policy::Risk;

// The characters are spelled as UTF-8 bytes. A hex escape takes in every hex digit that follows
// it, so text beginning with 0-9 or a-f must not be placed directly after one in the same literal.
constexpr std::string_view ARROW = " \xE2\x86\x92 ";   // U+2192 with a space on each side
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view TIMES = "\xC3\x97";         // U+00D7
constexpr std::string_view DASH = " \xE2\x80\x94 ";    // U+2014 with a space on each side
constexpr std::string_view NONE = "\xE2\x80\x94";      // U+2014: a Markdown cell without a value
// The execution chain keeps its first program and its last ones, the programs nearest the act.
constexpr std::size_t CHAIN_HEAD = 1, CHAIN_TAIL = 5;

/// `value` cut to EXPLAIN_VALUE_LIMIT bytes, never inside a UTF-8 sequence.
std::string_view cut(std::string_view value, bool& was_cut) {
  // The caller adds the ellipsis, so this flag is its only sign that something was dropped. A
  // value of exactly the limit is not cut.
  was_cut = value.size() > EXPLAIN_VALUE_LIMIT;
  if (!was_cut) return value;
  // Bytes of the form 10xxxxxx continue a character. If a three-byte character starts at limit -
  // 1, the byte at the limit is a continuation, `end` steps back by one to the lead byte, and the
  // whole character is dropped. Reading `value[end]` is in range because the value is longer than
  // the limit here.
  std::size_t end = EXPLAIN_VALUE_LIMIT;
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return value.substr(0, end);
}

/// An outside value as the format needs it. Text: controls and invisible characters as
/// \u{hex}. Markdown: the same, then the Markdown escaping of the summary, then `$` and `~`
/// (math and strike-through on GitHub) with a backslash and `@` as an entity, so that no
/// value can mention anyone.
std::string outside(std::string_view value, ExplainFormat format) {
  // Cutting comes before escaping, so the limit counts raw bytes and an escape sequence can never
  // be cut in half. The written text may therefore be longer than the limit.
  bool was_cut = false;
  std::string text = support::terminal_safe(cut(value, was_cut));
  if (was_cut) text += ELLIPSIS;
  if (format == ExplainFormat::Text) return text;
  std::string out;
  for (const char c : escape_markdown(text)) {
    // This pass runs on text that `escape_markdown` has already handled. In the other order, the
    // backslashes and the entity added here would themselves go through that escaping.
    if (c == '$' || c == '~')
      out += '\\';
    else if (c == '@') {
      out += "&#64;";
      continue;
    }
    out += c;
  }
  return out;
}

/// The parts of one effect that a line shows, as raw text (escaped when written). With
/// `patterned`, every path has its volatile parts replaced by "*".
struct Described {
  std::string object;   // what it touched: path and class, address and port, program executed
  std::string program;  // the acting program: family (path); empty when unknown
  std::string chain;    // families joined by arrows; empty without one
  bool operator==(const Described&) const = default;
};

struct Describer {
  bool patterned;

  std::string path(const CanonicalPath& p) const {
    std::string text = patterned ? model::volatile_pattern(p.value) : p.value;
    text += " [";
    text += model::to_json_name(p.path_class);
    if (p.resolution != model::PathResolution::Lexical) {
      text += ", ";
      text += model::to_json_name(p.resolution);
    }
    text += ']';
    return text;
  }

  std::string program(const std::optional<CanonicalExecutable>& e) const {
    if (!e) return {};
    return e->family + " (" + (patterned ? model::volatile_pattern(e->path.value) : e->path.value) +
           ")";
  }

  std::string chain(const model::ExecutionChain& chain) const {
    std::string text;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      // Shortening starts at 8 programs, since in a chain of 7 the ellipsis would replace a single
      // name and save nothing. With 8, index 0 is kept, 1 and 2 are hidden, and 3 to 7 follow.
      if (chain.size() > CHAIN_HEAD + CHAIN_TAIL + 1 && i >= CHAIN_HEAD &&
          i < chain.size() - CHAIN_TAIL) {
        // Written at the first hidden index only, so one ellipsis stands for the whole gap. The
        // first name after the gap adds its own arrow.
        if (i == CHAIN_HEAD) (text += ARROW) += ELLIPSIS;
        continue;
      }
      if (i > 0) text += ARROW;
      text += chain[i].family;
    }
    return text;
  }

  static std::string intent(const model::OpenIntent& intent) {
    // The first word that is set opens the parenthesis and later ones add a comma, so read and
    // create give " (read, create)". The array fixes the order of the words, which keeps equal
    // intents equal as text when findings are grouped.
    const std::pair<bool, std::string_view> words[] = {
        {intent.read, "read"},         {intent.write, "write"},   {intent.create, "create"},
        {intent.truncate, "truncate"}, {intent.append, "append"}, {intent.path_only, "path only"}};
    std::string text;
    for (const auto& [set, word] : words) {
      if (!set) continue;
      text += text.empty() ? " (" : ", ";
      text += word;
    }
    // Flags with no word of their own are shown as decimal numbers, so two opens that differ only
    // in them still read differently and do not fall into one group.
    if (intent.resolve_flags != 0) {
      text += text.empty() ? " (" : ", ";
      text += "resolve=" + std::to_string(intent.resolve_flags);
    }
    if (intent.other_flags != 0) {
      text += text.empty() ? " (" : ", ";
      text += "flags=" + std::to_string(intent.other_flags);
    }
    // The closing parenthesis is added only if something opened it; an intent with nothing set
    // adds no text to the path.
    return text.empty() ? text : text + ")";
  }

  Described operator()(const CanonicalEffect& effect) const {
    return std::visit(
        support::Overloaded{
            [&](const model::ProcessSpawn& e) {
              return Described{std::string(model::to_json_name(e.mechanism)), program(e.actor), {}};
            },
            [&](const model::ProcessExec& e) {
              return Described{
                  e.executable.family + " " + path(e.executable.path), program(e.from), {}};
            },
            [&](const model::FilePathAccess& e) {
              std::string object = path(e.target);
              if (e.open_intent) object += intent(*e.open_intent);
              return Described{std::move(object), program(e.actor), chain(e.execution_chain)};
            },
            [&](const model::FileRename& e) {
              return Described{path(e.from) + std::string(ARROW) + path(e.to), program(e.actor),
                               chain(e.execution_chain)};
            },
            [&](const model::NetworkConnectAttempt& e) {
              // A resolved address reads as its name with the address beside it.
              const auto host = [&](const std::string& ip) {
                return e.name ? *e.name + " (" + ip + ")" : ip;
              };
              std::string object =
                  std::visit(support::Overloaded{
                                 [&](const model::Inet& a) {
                                   return host(a.ip) + ":" + std::to_string(a.port);
                                 },
                                 [&](const model::Inet6& a) {
                                   return e.name ? host(a.ip) + ":" + std::to_string(a.port)
                                                 : "[" + a.ip + "]:" + std::to_string(a.port);
                                 },
                                 [&](const model::Unix& a) {
                                   return a.path ? "unix socket " + path(*a.path)
                                                 : std::string("unnamed unix socket");
                                 },
                                 [](const model::Other& a) {
                                   return "address family " + std::to_string(a.family);
                                 },
                             },
                             e.endpoint);
              return Described{std::move(object), program(e.actor), chain(e.execution_chain)};
            },
            [&](const model::DnsQuery& e) {
              return Described{e.query_type + " " + e.name, program(e.actor),
                               chain(e.execution_chain)};
            },
        },
        effect);
  }
};

/// One finding of either report, pointing into it.
struct Entry {
  std::optional<FindingAction> action;  // none in a diff report
  ChangeKind change;
  EffectKind kind;
  const std::vector<std::string>* rules;  // null in a diff report
  const CanonicalEffect* effect;          // the effect, or the `after` side of a change
  const CanonicalEffect* before;          // only for a change
  Risk risk = Risk::None;
};

/// Findings that differ only in volatile names: the first of them and how many there are.
struct Group {
  const Entry* first;
  std::size_t count = 0;
  Described before, after;  // patterned when count > 1, once the groups are complete
  bool shown = true;        // within the limit
};

/// The text under which findings group: everything a line shows, paths patterned, each text
/// preceded by its length so that no two different lines share a key.
std::string group_key(const Entry& entry, const Described& before, const Described& after) {
  std::string key;
  // For example, the rules "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc"; joined
  // without lengths, both would read "abc".
  const auto add = [&key](const std::string& text) {
    (key += std::to_string(text.size())) += ':';
    key += text;
  };
  key += entry.action ? static_cast<char>('0' + static_cast<int>(*entry.action)) : '-';
  key += static_cast<char>('0' + static_cast<int>(entry.change));
  key += static_cast<char>('A' + static_cast<int>(entry.kind));
  // An empty list of rules and no list at all are different: the first means that the default
  // action decided, the second that nothing was decided.
  key += entry.rules ? 'r' : '-';
  if (entry.rules)
    for (const std::string& id : *entry.rules) add(id);
  // Marks the end of the rule ids, whose number varies. Exactly six parts follow it, three for
  // each side, and a finding that is not a change contributes three empty ones for `before`.
  key += '|';
  for (const Described* d : {&before, &after})
    for (const std::string* part : {&d->object, &d->program, &d->chain}) add(*part);
  return key;
}

/// Groups in order of their first finding; entries must already be in display order.
std::vector<Group> group(const std::vector<Entry>& entries) {
  const Describer patterned{true}, exact{false};
  std::vector<Group> groups;
  std::vector<std::pair<Described, Described>> patterns;  // per group: before, after
  std::unordered_map<std::string, std::size_t> index;     // group key -> group
  for (const Entry& entry : entries) {
    Described before = entry.before ? patterned(*entry.before) : Described{};
    Described after = patterned(*entry.effect);
    auto [it, inserted] = index.try_emplace(group_key(entry, before, after), groups.size());
    if (!inserted) {
      ++groups[it->second].count;
      continue;
    }
    groups.push_back({&entry, 1, {}, {}, true});
    patterns.emplace_back(std::move(before), std::move(after));
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    Group& g = groups[i];
    if (g.count > 1) {
      g.before = std::move(patterns[i].first);
      g.after = std::move(patterns[i].second);
    } else {
      g.before = g.first->before ? exact(*g.first->before) : Described{};
      g.after = exact(*g.first->effect);
    }
  }
  return groups;
}

std::string_view action_word(const std::optional<FindingAction>& action) {
  return action ? policy::to_markdown_name(*action) : std::string_view("DRIFT");
}

std::string_view colour_of(const std::optional<FindingAction>& action) {
  // Cyan marks drift without a decision, then green, yellow and bold red follow rising severity.
  // The caller writes the reset sequence after the word.
  if (!action) return "\x1b[36m";
  switch (*action) {
    case FindingAction::Allow:
      return "\x1b[32m";
    case FindingAction::Review:
      return "\x1b[33m";
    case FindingAction::Block:
      return "\x1b[1;31m";
  }
  return {};
}

std::string rules_text(const std::vector<std::string>* rules) {
  if (!rules) return {};
  // A decision that no rule matched came from the policy's default action. The result is raw text
  // that includes rule ids, so callers must pass it through `outside`.
  if (rules->empty()) return "<default>";
  std::string joined;
  for (const std::string& id : *rules) {
    if (!joined.empty()) joined += ", ";
    joined += id;
  }
  return joined;
}

std::string alike(std::size_t count) {
  return count > 1 ? std::string(TIMES) + std::to_string(count) +
                         " findings differing only in volatile names"
                   : std::string();
}

/// Marks the groups that the limit leaves out. Without ranking the first `limit` groups are
/// shown; with it, ranked groups take the places first, so that the cut never drops a ranked
/// finding while it shows an unranked one. The groups keep their display order.
void apply_limit(std::vector<Group>& groups, std::size_t limit, bool rank) {
  std::size_t places = limit;
  if (rank)
    for (Group& g : groups) {
      if (g.first->risk == Risk::None) continue;
      g.shown = places > 0;
      if (places > 0) --places;
    }
  for (Group& g : groups) {
    if (rank && g.first->risk != Risk::None) continue;
    g.shown = places > 0;
    if (places > 0) --places;
  }
}

/// The cut note for the findings not shown.
std::string more(std::size_t findings, std::size_t limit) {
  return std::to_string(findings) + (findings == 1 ? " more finding" : " more findings") +
         " not shown (--limit " + std::to_string(limit) + ")";
}

// ---- text ----------------------------------------------------------------------------------

std::string effect_line(const Described& d) {
  // Each part goes through `outside` separately, so a very long path is cut on its own and cannot
  // push the program or the chain off the line.
  std::string line = outside(d.object, ExplainFormat::Text);
  if (!d.program.empty()) line += " by " + outside(d.program, ExplainFormat::Text);
  if (!d.chain.empty()) line += " via " + outside(d.chain, ExplainFormat::Text);
  return line;
}

void text_group(std::string& out, const Group& g, const ExplainOptions& options) {
  const Entry& e = *g.first;
  // Only the action word is coloured, and the reset comes before any value from the report is
  // written.
  if (options.colour) out += colour_of(e.action);
  out += action_word(e.action);
  if (options.colour) out += "\x1b[0m";
  out += ' ';
  out += policy::to_json_name(e.change);
  out += ' ';
  out += policy::to_json_name(e.kind);
  // `before` is set only for a change, which takes two lines padded so that both effects start in
  // the same column. Other findings stay on the first line.
  if (e.before) {
    out += "\n    before: " + effect_line(g.before);
    out += "\n    after:  " + effect_line(g.after);
  } else {
    out += ' ' + effect_line(g.after);
  }
  out += '\n';
  if (e.rules) out += "    rules: " + outside(rules_text(e.rules), ExplainFormat::Text) + '\n';
  if (g.count > 1) out += "    " + alike(g.count) + '\n';
}

std::string render_text(std::string header, const std::vector<Group>& groups,
                        const ExplainOptions& options) {
  std::string out = std::move(header);
  std::size_t shown = 0, hidden = 0;
  for (const Group& g : groups) {
    if (!g.shown) {
      hidden += g.count;
      continue;
    }
    if (shown == 0) out += '\n';
    text_group(out, g, options);
    ++shown;
  }
  if (hidden > 0) out += std::string(ELLIPSIS) + ' ' + more(hidden, options.limit) + '\n';
  return out;
}

// ---- Markdown ------------------------------------------------------------------------------

std::string md(std::string_view value) { return outside(value, ExplainFormat::Markdown); }

/// A value of a cell, or a dash for none.
std::string md_or_none(const std::string& value) {
  return value.empty() ? std::string(NONE) : md(value);
}

/// A cell that shows before and after when they differ, else the one value.
std::string md_cell(const std::string& before, const std::string& after, bool changed) {
  // The raw texts are compared, and each side is escaped on its own. The `<br>` is added unescaped
  // because a real line break would end the table row.
  if (!changed || before == after) return md_or_none(after);
  return "before: " + md_or_none(before) + "<br>after: " + md_or_none(after);
}

// Seven columns, which `md_row` has to fill in the same order; a column added here needs its cell
// there.
constexpr std::string_view TABLE_HEAD =
    "| Action | Change | Effect | What | Program | Chain | Rules |\n"
    "| --- | --- | --- | --- | --- | --- | --- |\n";

void md_row(std::string& out, const Group& g) {
  const Entry& e = *g.first;
  const bool changed = e.before != nullptr;
  out += "| ";
  out += action_word(e.action);
  out += " | ";
  out += policy::to_markdown_name(e.change);
  out += " | ";
  out += policy::to_markdown_name(e.kind);
  out += " | ";
  out += md_cell(g.before.object, g.after.object, changed);
  // The number of findings is noted in the "What" cell only, as the table has no column for it.
  if (g.count > 1) out += " (" + alike(g.count) + ")";
  out += " | ";
  out += md_cell(g.before.program, g.after.program, changed);
  out += " | ";
  out += md_cell(g.before.chain, g.after.chain, changed);
  out += " | ";
  // A dash means that the report carries no rules at all, while an empty list goes through
  // `rules_text` and shows that the default decided.
  out += e.rules ? md(rules_text(e.rules)) : std::string(NONE);
  out += " |\n";
}

/// Writes the rows of the shown `groups`, then the cut note. Once the Markdown has reached its
/// size cap (`capped`, also for the tables after this one) no more rows are written.
void md_table(std::string& out, std::span<const Group> groups, bool& capped, std::size_t limit) {
  std::size_t shown = 0, hidden = 0;
  bool full = false;  // the cap was reached in this table
  for (const Group& g : groups) {
    if (!g.shown || capped) {
      hidden += g.count;
      continue;
    }
    if (out.size() >= EXPLAIN_MARKDOWN_CAP) {
      full = capped = true;
      hidden += g.count;
      continue;
    }
    if (shown == 0) out += TABLE_HEAD;
    md_row(out, g);
    ++shown;
  }
  if (shown > 0) out += '\n';
  if (hidden == 0) return;
  std::string note = more(hidden, limit);
  if (full) note.replace(note.rfind('('), std::string::npos, "(the Markdown stops at 512 KiB)");
  out += "_" + note + "_\n\n";
}

std::string render_markdown_groups(std::string header, const std::vector<Group>& groups,
                                   const ExplainOptions& options) {
  std::string out = std::move(header);
  const auto allowed = std::ranges::find_if(
      groups, [](const Group& g) { return g.first->action == FindingAction::Allow; });
  const std::span<const Group> gated(groups.begin(), allowed);
  const std::span<const Group> allows(allowed, groups.end());
  bool capped = false;
  if (!gated.empty()) md_table(out, gated, capped, options.limit);
  if (!allows.empty()) {
    std::size_t count = 0;
    for (const Group& g : allows) count += g.count;
    out += "<details><summary>" + std::to_string(count) + " allowed finding" +
           (count == 1 ? "" : "s") + "</summary>\n\n";
    md_table(out, allows, capped, options.limit);
    out += "</details>\n";
  }
  return out;
}

/// A fact's name as a Markdown label: "baseline" -> "Baseline".
std::string capitalised(std::string name) {
  // Only ASCII letters are changed, without regard to the locale, and an empty name is returned as
  // it is.
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// ---- documents -----------------------------------------------------------------------------

std::string counts_text(const std::vector<Entry>& entries) {
  // Indexed by the value of the action: 0 is allow, 1 review and 2 block. A new action needs a
  // larger array and a place in the text. Findings are counted here, not groups, so the numbers do
  // not depend on the limit.
  std::size_t counts[3] = {0, 0, 0};
  for (const Entry& e : entries)
    if (e.action) ++counts[static_cast<std::size_t>(*e.action)];
  return std::to_string(entries.size()) + " total: " + std::to_string(counts[2]) + " block, " +
         std::to_string(counts[1]) + " review, " + std::to_string(counts[0]) + " allow";
}

using Facts = std::vector<std::pair<std::string, std::string>>;

/// The title and the facts of a document, above its findings or warnings; the headline lines
/// (raw text) right below the title.
std::string header(std::string_view title, const Facts& facts, ExplainFormat format,
                   const std::vector<std::string>& headline = {}) {
  std::string out;
  if (format == ExplainFormat::Text) {
    out = "VantorQuill explain: " + std::string(title) + '\n';
    for (const std::string& line : headline)
      out += "attention: " + outside(line, ExplainFormat::Text) + '\n';
    for (const auto& [name, value] : facts) out += name + ": " + value + '\n';
  } else {
    out = "# VantorQuill explain" + std::string(DASH) + std::string(title) + "\n\n";
    if (!headline.empty()) {
      out += "**Needs attention:**\n\n";
      for (const std::string& line : headline) out += "- " + md(line) + '\n';
      out += '\n';
    }
    for (const auto& [name, value] : facts)
      out += "**" + capitalised(name) + ":** " + value + "\n\n";
  }
  return out;
}

// ---- ranked findings -----------------------------------------------------------------------

/// What a ranked finding did and to what, as raw text: "read of" "$HOME/.ssh/id_rsa" by
/// "cmake". Paths are patterned for a group of several findings.
struct Attention {
  std::string verb, object, by;

  std::string line(ChangeKind change) const {
    std::string text = verb;
    if (!object.empty()) (text += ' ') += object;
    (text += " by ") += by;
    if (change == ChangeKind::Changed) text += " (changed)";
    return text;
  }
};

std::string_view access_verb(const model::FilePathAccess& access) {
  switch (access.operation) {
    case model::FileOperation::Open: {
      const auto& i = access.open_intent;
      return i && (i->write || i->create || i->truncate || i->append) ? "write to" : "read of";
    }
    case model::FileOperation::Create:
      return "create of";
    case model::FileOperation::Delete:
      return "delete of";
    case model::FileOperation::Read:
      return "read of";
    case model::FileOperation::Write:
      return "write to";
  }
  return "access to";
}

Attention attention_of(const Group& g) {
  const bool patterned = g.count > 1;
  const auto value = [&](const CanonicalPath& p) {
    return patterned ? model::volatile_pattern(p.value) : p.value;
  };
  const auto by = [](const std::optional<CanonicalExecutable>& actor) {
    return actor ? actor->family : std::string("an unknown program");
  };
  return std::visit(
      support::Overloaded{
          [&](const model::ProcessSpawn& e) {
            return Attention{"spawn", {}, by(e.actor)};
          },
          [&](const model::ProcessExec& e) {
            return Attention{"run of", value(e.executable.path), by(e.from)};
          },
          [&](const model::FilePathAccess& e) {
            return Attention{std::string(access_verb(e)), value(e.target), by(e.actor)};
          },
          [&](const model::FileRename& e) {
            return Attention{"rename of", value(e.from) + std::string(ARROW) + value(e.to),
                             by(e.actor)};
          },
          [&](const model::NetworkConnectAttempt& e) {
            return Attention{"connect", Describer{patterned}(*g.first->effect).object, by(e.actor)};
          },
          [&](const model::DnsQuery& e) {
            return Attention{"query", e.query_type + " " + e.name, by(e.actor)};
          },
      },
      *g.first->effect);
}

/// A ranked finding that a reviewer must look at: one that the policy did not allow.
bool needs_attention(const Group& g) {
  return g.first->risk != Risk::None && g.first->action != FindingAction::Allow;
}

/// The headline: one line per distinct finding that needs attention, in display order, at
/// most EXPLAIN_HEADLINE_LIMIT, then a line that counts the rest.
std::vector<std::string> headline_of(const std::vector<Group>& groups) {
  std::vector<std::string> lines;
  std::unordered_map<std::string, bool> seen;
  std::size_t rest = 0;
  for (const Group& g : groups) {
    if (!needs_attention(g)) continue;
    std::string line = attention_of(g).line(g.first->change);
    if (!seen.try_emplace(line, true).second) continue;
    if (lines.size() < EXPLAIN_HEADLINE_LIMIT)
      lines.push_back(std::move(line));
    else
      ++rest;
  }
  if (rest > 0) lines.push_back(std::to_string(rest) + " more, ranked first below");
  return lines;
}

/// `text` as the value of a workflow command: "%", CR and LF encoded; in a property (the
/// title) also ":" and ",", which end the property.
std::string workflow_escape(std::string_view text, bool property) {
  std::string out;
  for (const char c : text) {
    if (c == '%')
      out += "%25";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else if (property && c == ':')
      out += "%3A";
    else if (property && c == ',')
      out += "%2C";
    else
      out += c;
  }
  return out;
}

std::string annotation(std::string_view level, std::string_view title, std::string_view message) {
  return "::" + std::string(level) +
         " title=" + workflow_escape(outside(title, ExplainFormat::Text), true) +
         "::" + workflow_escape(outside(message, ExplainFormat::Text), false) + '\n';
}

std::string render_annotations(const std::vector<Group>& groups) {
  std::string out;
  for (const Group& g : groups) {
    if (!g.shown || !needs_attention(g)) continue;
    const Entry& e = *g.first;
    const Attention what = attention_of(g);
    std::string message = std::string(action_word(e.action)) + ": " + what.line(e.change) + " (" +
                          std::string(policy::to_json_name(e.change)) + ' ' +
                          std::string(policy::to_json_name(e.kind));
    if (e.rules) message += "; rules: " + rules_text(e.rules);
    if (g.count > 1) message += "; " + alike(g.count);
    message += ')';
    const bool block = e.action == FindingAction::Block;
    out += annotation(block ? "error" : "warning", what.object.empty() ? what.by : what.object,
                      message);
  }
  return out;
}

std::string render(std::string_view title, const Facts& facts, const std::vector<Entry>& entries,
                   const ExplainOptions& options) {
  std::vector<Group> groups = group(entries);
  const bool rank = options.rank || options.format == ExplainFormat::Annotations;
  apply_limit(groups, options.limit, rank);
  if (options.format == ExplainFormat::Annotations) return render_annotations(groups);
  std::string head =
      header(title, facts, options.format, rank ? headline_of(groups) : std::vector<std::string>{});
  if (options.format == ExplainFormat::Text) return render_text(std::move(head), groups, options);
  return render_markdown_groups(std::move(head), groups, options);
}

/// Most severe first; with ranking, the riskiest first within an action; otherwise the
/// report's order (added, removed, changed).
void rank(std::vector<Entry>& entries, const ExplainOptions& options) {
  if (!options.rank && options.format != ExplainFormat::Annotations) {
    std::ranges::stable_sort(entries, std::ranges::greater{}, &Entry::action);
    return;
  }
  for (Entry& e : entries) e.risk = policy::risk_of(e.change, *e.effect);
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    if (a.action != b.action) return a.action > b.action;
    return a.risk < b.risk;
  });
}

std::string outcome_text(const std::optional<std::int32_t>& exit_code,
                         const std::optional<std::int32_t>& signal) {
  // An absent value is written out and not skipped, so an exit with 0 reads "exit_code=Some(0)
  // signal=None" and a killed target shows which of the two is missing.
  const auto number = [](const std::optional<std::int32_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
  };
  return "exit_code=" + number(exit_code) + " signal=" + number(signal);
}

constexpr std::string_view GENERIC_ADVICE =
    "a warning this version does not describe; its message says what could not be observed: "
    "rerun, and report it with the message if it stays";

}  // namespace

std::string_view warning_advice(std::string_view code) {
  const model::WarningCode* known = model::find_warning_code(code);
  return known != nullptr ? known->advice : GENERIC_ADVICE;
}

std::string explain_verdict(const policy::VerdictReport& report, const ExplainOptions& options) {
  std::vector<Entry> entries;
  entries.reserve(report.findings.size());
  for (const policy::FindingDecision& f : report.findings) {
    Entry entry{f.action, f.change, f.effect_kind, &f.matched_rules, nullptr, nullptr};
    std::visit(support::Overloaded{
                   [&](const policy::AddedEvidence& e) { entry.effect = &e.effect; },
                   [&](const policy::RemovedEvidence& e) { entry.effect = &e.effect; },
                   [&](const policy::ChangedEvidence& e) {
                     entry.effect = &e.finding->after;
                     entry.before = &e.finding->before;
                   },
               },
               f.evidence);
    entries.push_back(entry);
  }
  rank(entries, options);

  const ExplainFormat f = options.format;
  Facts facts;
  if (report.baseline_digest) facts.emplace_back("baseline", outside(*report.baseline_digest, f));
  if (report.target)
    facts.emplace_back("target", outcome_text(report.target->exit_code, report.target->signal));
  if (report.policy) facts.emplace_back("policy", outside(report.policy->source, f));
  facts.emplace_back("findings", counts_text(entries));
  if (report.error) facts.emplace_back("error", outside(*report.error, f));
  return render(policy::to_markdown_name(report.verdict), facts, entries, options);
}

std::string explain_diff(const diff::DiffReport& report, const ExplainOptions& options) {
  std::vector<Entry> entries;
  for (const policy::DriftFinding& f : policy::drift_findings(report))
    entries.push_back(
        {std::nullopt, f.change, policy::effect_kind(*f.effect), nullptr, f.effect, f.before});
  rank(entries, options);
  Facts facts;
  facts.emplace_back("baseline", outside(report.baseline_digest, options.format));
  facts.emplace_back("target", outcome_text(report.target.exit_code, report.target.signal));
  facts.emplace_back("drift", std::to_string(report.added.size()) + " added, " +
                                  std::to_string(report.removed.size()) + " removed, " +
                                  std::to_string(report.changed.size()) + " changed");
  return render("drift", facts, entries, options);
}

std::string explain_observation(const model::Observation& observation,
                                const ExplainOptions& options) {
  struct CodeGroup {
    const model::ObserverWarning* first;
    std::size_t count;
  };
  std::vector<CodeGroup> codes;
  for (const model::ObserverWarning& w : observation.warnings) {
    auto it = std::ranges::find(codes, w.code, [](const CodeGroup& g) { return g.first->code; });
    if (it == codes.end())
      codes.push_back({&w, 1});
    else
      ++it->count;
  }
  if (options.format == ExplainFormat::Annotations) {
    std::string out;
    for (const CodeGroup& g : codes)
      out += annotation("warning", g.first->code,
                        std::to_string(g.count) + (g.count == 1 ? " warning" : " warnings") +
                            "; first: " + g.first->message +
                            "; what to do: " + std::string(warning_advice(g.first->code)));
    return out;
  }
  const bool incomplete = !observation.complete || !observation.warnings.empty();
  const std::string title = incomplete ? "observation incomplete" : "observation complete";
  const ExplainFormat f = options.format;
  Facts facts = {
      {"observer", outside(observation.backend.name, f)},
      {"target", outcome_text(observation.outcome.exit_code, observation.outcome.signal)},
      {"events", std::to_string(observation.events.size())},
      {"warnings", std::to_string(observation.warnings.size()) + " in " +
                       std::to_string(codes.size()) + (codes.size() == 1 ? " code" : " codes")},
  };
  std::string out = header(title, facts, f);
  const auto ending = [&](std::string_view note) {
    if (f == ExplainFormat::Text) out += '\n';
    (out += note) += '\n';
    return std::move(out);
  };
  if (!incomplete)
    return ending(
        "Nothing made the record incomplete; learn accepts it when the target exits with 0.");
  // `complete` is false without a warning: nothing in the record says why.
  if (codes.empty())
    return ending(
        "The record is marked incomplete but lists no warning; it was not written by this "
        "observer as it is.");
  if (f == ExplainFormat::Text) {
    for (const CodeGroup& g : codes) {
      out += '\n' + outside(g.first->code, f) + " (" + std::to_string(g.count) +
             (g.count == 1 ? " warning)\n" : " warnings)\n");
      out += "    first: " + outside(g.first->message, f) + '\n';
      out += "    what to do: " + std::string(warning_advice(g.first->code)) + '\n';
    }
    return out;
  }
  out += "| Code | Count | First message | What to do |\n| --- | --- | --- | --- |\n";
  for (const CodeGroup& g : codes)
    out += "| " + md(g.first->code) + " | " + std::to_string(g.count) + " | " +
           md(g.first->message) + " | " + md(warning_advice(g.first->code)) + " |\n";
  return out;
}

}  // namespace vantorquill::report
