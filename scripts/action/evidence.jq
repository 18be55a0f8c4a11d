# Renders the findings of a verdict report (the JSON `vantorquill check` writes) as Markdown for
# a job summary: for each finding the change, the operation, the path with its class or the
# destination address and port, and the acting program with its execution chain. Block findings
# come first, then review, then allow, which is collapsed.
#
# Arguments: $limit, the findings shown per action at most; $budget, the bytes of output at most.
# What either bound leaves out is counted in a line of its own. A report without findings gives
# no output.
#
# Every value from the report goes through `md`: Markdown and HTML characters are escaped,
# control, line-separator and bidirectional-formatting characters are shown as [U+XXXX], so a
# hostile path can neither break the layout nor disguise itself.

def hex4: [(. / 4096 | floor) % 16, (. / 256 | floor) % 16, (. / 16 | floor) % 16, . % 16]
  | map("0123456789ABCDEF"[.:. + 1]) | join("");

def invisible: . < 32 or (. >= 127 and . < 160) or . == 1564 or (. >= 8203 and . <= 8207)
  or (. >= 8232 and . <= 8238) or (. >= 8288 and . <= 8303) or . == 65279;

def md: tostring | explode | map(
    if invisible then "\\[U+" + hex4 + "\\]"
    elif . == 38 then "&amp;"
    elif . == 60 then "&lt;"
    elif . == 62 then "&gt;"
    elif . as $c | [92, 96, 42, 95, 91, 93, 124, 126, 36] | index([$c]) then "\\" + ([.] | implode)
    else [.] | implode
    end) | join("");

def word: tostring | gsub("_"; " ") | md;

def path_text: "\(.value | md) (\(.class | word))";

def program: if . == null then "an unknown program" else "**\(.family | md)**" end;

def chain: if length == 0 then "" else " via " + (map(.path.value | md) | join(" → ")) end;

def actor_text: " by \(.actor | program)\(.execution_chain // [] | chain)";

def intent: if . == null then "" else
    [to_entries[] | select(.value == true) | .key | word]
    + (if (.resolve_flags // 0) != 0 then ["resolve flags \(.resolve_flags)"] else [] end)
    + (if (.other_flags // 0) != 0 then ["other flags \(.other_flags)"] else [] end)
    | if length == 0 then "" else " (" + join(", ") + ")" end
  end;

def endpoint:
  if .address_family == "inet" or .address_family == "inet6" then
    "\(.ip | md) port \(.port) (\(.address_family))"
  elif .address_family == "unix" then
    if .path == null then "an unnamed unix socket" else "unix socket \(.path | path_text)" end
  else "address family \(.family | md)"
  end;

def effect:
  if .event_type == "file_path_access" then
    "\(.operation | word)\(if .operation == "open" then .open_intent | intent else "" end)"
    + " \(.target | path_text)" + actor_text
  elif .event_type == "file_rename" then
    "rename \(.from | path_text) → \(.to | path_text)" + actor_text
  elif .event_type == "network_connect_attempt" then "connect to \(.endpoint | endpoint)" + actor_text
  elif .event_type == "process_spawn" then
    "spawn (\(.mechanism | word)) by \(.actor | program)"
    + if .actor == null then "" else " (\(.actor.path.value | md))" end
  elif .event_type == "process_exec" then
    "exec \(.executable.path | path_text)"
    + if .from == null then " as the first program" else " from \(.from.path.value | md)" end
  else .event_type | word
  end;

def finding:
  if .evidence.change == "changed" then
    "- **CHANGED** \(.evidence.finding.before | effect) — now: \(.evidence.finding.after | effect)"
  else "- **\(.change | ascii_upcase | md)** \(.evidence.effect | effect)"
  end
  + if (.matched_rules | length) > 0 then " — rules: " + (.matched_rules | map(md) | join(", "))
    else "" end;

def count_text: tostring | def group: if length > 3 then (.[:-3] | group) + "," + .[-3:] else . end;
  group;

def left_out($n; $action):
  "- *… \($n | count_text) more \($action | ascii_upcase) finding\(if $n == 1 then "" else "s" end)"
  + " left out here; the verdict JSON (step output `json-path`) lists them all.*";

(.findings // []) as $findings
| if ($findings | length) == 0 then empty else
  [["block", false], ["review", false], ["allow", true]]
  | map(.[0] as $action | {action: $action, collapsed: .[1],
      all: [$findings[] | select(.action == $action)]})
  | map(select(.all | length > 0))
  | map(. + {
      heading: "\(.action | ascii_upcase): \(.all | length | count_text) finding\(if (.all | length) == 1 then "" else "s" end)"
    })
  # Headings, notes and the closing of collapsed groups are paid for first; the rows share what
  # is left, in order.
  | (map((.heading | utf8bytelength) + 200) | add) as $fixed
  | reduce .[] as $group ({budget: ($budget - $fixed - 20), groups: []};
      .budget as $start
      | ([$group.all[:$limit][] | finding]) as $rows
      | (reduce $rows[] as $row ({left: $start, shown: [], full: false};
          if .full then . else
            ($row | utf8bytelength + 1) as $size
            | if $size <= .left then .left -= $size | .shown += [$row] else .full = true end
          end)) as $kept
      | .budget = $kept.left
      | .groups += [$group + {shown: $kept.shown, omitted: (($group.all | length) - ($kept.shown | length))}])
  | .groups
  | "## Evidence\n\n" + (map(
      (if .collapsed then "<details><summary>\(.heading)</summary>\n\n" else "### \(.heading)\n\n" end)
      + (.shown | map(. + "\n") | join(""))
      + (if .omitted > 0 then left_out(.omitted; .action) + "\n" else "" end)
      + (if .collapsed then "\n</details>\n" else "" end)
    ) | join("\n"))
  end
