/*
 * Compares two page snapshots section by section and keeps each session's last snapshot as its
 * default baseline. runSnapshotDiff takes "before" from the arguments or the store, decodes both
 * sides, lets computeSnapshotDiff run the per-section diffs and build the summary, then by default
 * stores "after" as the new baseline. Elements and forms match by fingerprint strings, headings by
 * level-and-text keys, page text by line sets and the viewport by five fixed keys. Stored
 * baselines never change and are shared by pointer, so the lock covers only map access.
 */
#include "bridge/snapshot_diff.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"

namespace corvane::bridge {

namespace {

// Gives the compact form's null for an empty text, so "" and a missing field read the same in the
// answer.
std::optional<std::string> emptyStringToNil(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The selector of an element: the locator's recommended one, else the first candidate.
const std::string& elementSelector(const snapshotElement& e) {
  // A static empty string lets every path return a reference without copying a selector.
  static const std::string none;
  if (!e.Locator.Recommended.empty()) return e.Locator.Recommended;
  if (!e.SelectorCandidates.empty()) return e.SelectorCandidates.front();
  return none;
}

// Deep equality of posted values: absent and null are the same, numbers compare as numbers.
bool sameValue(const base::Json& a, const base::Json& b) { return a == b; }

// Field numbers follow kValueFields below, 0 to 6; any other number falls to Placeholder, so the
// two lists must stay in the same order.
const base::Json& snapshotElementFieldValue(const snapshotElement& e, int field) {
  switch (field) {
    case 0: return e.ValuePreview;
    case 1: return e.Visible;
    case 2: return e.Disabled;
    case 3: return e.Checked;
    case 4: return e.Selected;
    case 5: return e.Href;
    default: return e.Placeholder;
  }
}
// The answer's field names for indices 0 to 6 of snapshotElementFieldValue;
// detectSnapshotElementChanges loops over exactly these seven.
constexpr std::string_view kValueFields[] = {"valuePreview", "visible", "disabled",   "checked",
                                             "selected",     "href",    "placeholder"};

// A missing key reads as a shared static null, so a key present in only one viewport shows as a
// change from or to null.
const base::Json& mapValueOrNil(const std::map<std::string, base::Json>& m, std::string_view key) {
  static const base::Json nil;
  auto it = m.find(std::string(key));
  return it == m.end() ? nil : it->second;
}

// Shortest decimal digits, in exponent form when the exponent is below -4 or at least 6: the plain
// text form that heading keys use, so 2 and 2.0 both read "2".
std::string formatLevelNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to v, e.g. 12.5 as
  // "1.25e+01".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  // Skips a '+' after the 'e' because from_chars for int accepts a leading '-' but not '+';
  // "1.25e+01" yields exp 1.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  bool negative = !mant.empty() && mant.front() == '-';
  if (negative) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = negative ? "-" : "";
  // Worked: 12.5 has digits "125" and exp 1, so intLen is 2 and the output is "12.5"; 2.0 gives
  // digits "2", exp 0, output "2"; 0.001 has exp -3 and gives "0.001"; 1e6 has exp 6 and gives
  // "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += "0";
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    auto intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits + std::string(intLen - digits.size(), '0');
    } else {
      out += digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  }
  return out;
}

// Turns a heading level of any JSON type into key text: null becomes "<nil>", and numbers go
// through formatLevelNumber, so levels 2 and 2.0 give one key.
std::string levelText(const base::Json& level) {
  if (level.is_null()) return "<nil>";
  if (level.is_string()) return level.get<std::string>();
  if (level.is_boolean()) return level.get<bool>() ? "true" : "false";
  if (level.is_number()) return formatLevelNumber(level.get<double>());
  // Lists and objects only need a stable form to decide which headings match.
  auto text = base::Write(level, {.escapeHTML = false});
  return text ? *text : std::string();
}

// Splits on '\n' only and always yields at least one piece: "" gives one empty line and "a\nb\n"
// gives "a", "b" and a final empty line. The views point into text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Lines of from that are absent from other and not blank, in order and with repeats kept, stopping
// once kSnapshotTextLineLimit (20) are collected.
std::vector<std::string> newLines(const std::vector<std::string_view>& from,
                                  const std::unordered_set<std::string_view>& other) {
  std::vector<std::string> out;
  for (auto line : from) {
    if (out.size() >= kSnapshotTextLineLimit) break;
    if (other.contains(line) || base::TrimSpace(line).empty()) continue;
    out.emplace_back(line);
  }
  return out;
}

// Fingerprint -> index of the last element with it, so that a later duplicate wins.
std::unordered_map<std::string_view, std::size_t> lastIndexByKey(const std::vector<std::string>& keys) {
  // The views point into keys, so that vector must outlive the map and must not change while the
  // map is used.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) index[keys[i]] = i;
  return index;
}

}  // namespace

// ---- Elements ----

std::string snapshotElementFingerprint(const snapshotElement& e) {
  // Tag, role, selector and the name cut to kSnapshotNameFingerprintBytes, joined by "|", e.g.
  // "button|button|#save|Save"; elements with the same four parts count as the same element across
  // snapshots.
  std::string_view name = base::CutBytes(e.Name, kSnapshotNameFingerprintBytes);
  const std::string& selector = elementSelector(e);
  std::string fp;
  fp.reserve(e.Tag.size() + e.Role.size() + selector.size() + name.size() + 3);
  fp.append(e.Tag).append("|").append(e.Role).append("|").append(selector).append("|").append(name);
  return fp;
}

compactElement compactSnapshotElement(const snapshotElement& e) {
  // Text falls back to name when text is empty, so a control with a name but no inner text still
  // shows it.
  return {emptyStringToNil(e.Tag), emptyStringToNil(e.Role),
          emptyStringToNil(e.Text.empty() ? e.Name : e.Text), emptyStringToNil(elementSelector(e))};
}

std::vector<snapshotFieldChange> detectSnapshotElementChanges(const snapshotElement& before,
                                                              const snapshotElement& after) {
  // Changes are listed text first, then name, then the seven value fields in kValueFields order,
  // which fixes their order in the answer.
  std::vector<snapshotFieldChange> changes;
  if (before.Text != after.Text) changes.push_back({"text", before.Text, after.Text});
  if (before.Name != after.Name) changes.push_back({"name", before.Name, after.Name});
  for (int f = 0; f < 7; ++f) {
    const auto& b = snapshotElementFieldValue(before, f);
    const auto& a = snapshotElementFieldValue(after, f);
    if (!sameValue(b, a)) changes.push_back({std::string(kValueFields[f]), b, a});
  }
  return changes;
}

snapshotElementArrayDiff diffSnapshotElements(const std::vector<snapshotElement>& before,
                                              const std::vector<snapshotElement>& after) {
  std::vector<std::string> beforeKeys, afterKeys;
  beforeKeys.reserve(before.size());
  afterKeys.reserve(after.size());
  for (const auto& e : before) beforeKeys.push_back(snapshotElementFingerprint(e));
  for (const auto& e : after) afterKeys.push_back(snapshotElementFingerprint(e));
  // When a fingerprint repeats within a list only its last element takes part; e.g. two
  // "a|link|#x|More" elements at positions 1 and 4 compare only position 4.
  auto beforeIndex = lastIndexByKey(beforeKeys);
  auto afterIndex = lastIndexByKey(afterKeys);

  snapshotElementArrayDiff diff;
  // Walked in list order (only each key's last element), which keeps the answer deterministic.
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (afterIndex.at(afterKeys[i]) != i) continue;
    auto it = beforeIndex.find(afterKeys[i]);
    if (it == beforeIndex.end()) {
      diff.Added.push_back(compactSnapshotElement(after[i]));
      continue;
    }
    // A matched pair counts as modified only when at least one field differs; the answer shows the
    // after element's compact form.
    auto changes = detectSnapshotElementChanges(before[it->second], after[i]);
    if (!changes.empty()) diff.Modified.push_back({compactSnapshotElement(after[i]), std::move(changes)});
  }
  // A second pass over before finds the removed elements; matched ones were already handled above.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (beforeIndex.at(beforeKeys[i]) != i) continue;
    if (!afterIndex.contains(beforeKeys[i])) diff.Removed.push_back(compactSnapshotElement(before[i]));
  }
  return diff;
}

// ---- Headings, text, viewport, forms ----

std::string snapshotHeadingKey(const snapshotHeading& h) { return levelText(h.Level) + ":" + h.Text; }

snapshotHeadingDiff diffSnapshotHeadings(const std::vector<snapshotHeading>& before,
                                         const std::vector<snapshotHeading>& after) {
  // Unlike elements and forms, headings match by set membership, so every copy of a repeated key
  // is reported; two new "2:Intro" headings give two Added entries.
  std::vector<std::string> beforeKeys, afterKeys;
  for (const auto& h : before) beforeKeys.push_back(snapshotHeadingKey(h));
  for (const auto& h : after) afterKeys.push_back(snapshotHeadingKey(h));
  std::unordered_set<std::string_view> beforeSet(beforeKeys.begin(), beforeKeys.end());
  std::unordered_set<std::string_view> afterSet(afterKeys.begin(), afterKeys.end());
  snapshotHeadingDiff diff;
  for (std::size_t i = 0; i < after.size(); ++i)
    if (!beforeSet.contains(afterKeys[i])) diff.Added.push_back(after[i]);
  for (std::size_t i = 0; i < before.size(); ++i)
    if (!afterSet.contains(beforeKeys[i])) diff.Removed.push_back(before[i]);
  return diff;
}

std::optional<snapshotTextDiff> diffSnapshotText(std::string_view before, std::string_view after) {
  // Identical texts give none; otherwise Changed is true even when the line sets are equal, e.g.
  // "a\nb" against "b\na" yields empty line lists.
  if (before == after) return std::nullopt;
  auto beforeLines = splitLines(before);
  auto afterLines = splitLines(after);
  std::unordered_set<std::string_view> beforeSet(beforeLines.begin(), beforeLines.end());
  std::unordered_set<std::string_view> afterSet(afterLines.begin(), afterLines.end());
  snapshotTextDiff diff;
  diff.Changed = true;
  diff.AddedLines = newLines(afterLines, beforeSet);
  diff.RemovedLines = newLines(beforeLines, afterSet);
  // Lengths count bytes of the raw text, not lines.
  diff.BeforeLength = static_cast<std::int64_t>(before.size());
  diff.AfterLength = static_cast<std::int64_t>(after.size());
  return diff;
}

std::optional<std::map<std::string, snapshotBeforeAfter>> diffSnapshotViewport(
    const std::map<std::string, base::Json>& before, const std::map<std::string, base::Json>& after) {
  // Only these five keys are compared; any other viewport key is ignored.
  static constexpr std::string_view kKeys[] = {"width", "height", "scrollX", "scrollY", "devicePixelRatio"};
  std::map<std::string, snapshotBeforeAfter> diff;
  for (auto key : kKeys) {
    const auto& b = mapValueOrNil(before, key);
    const auto& a = mapValueOrNil(after, key);
    if (!sameValue(b, a)) diff.emplace(std::string(key), snapshotBeforeAfter{b, a});
  }
  // None when all five agree, which keeps viewportDiff out of the summary.
  if (diff.empty()) return std::nullopt;
  return diff;
}

// Forms equal in id, name and action count as one form; a form whose action changes shows as one
// removed and one added.
std::string snapshotFormFingerprint(const snapshotForm& f) { return f.ID + "|" + f.Name + "|" + f.Action; }

std::optional<snapshotFormsDiff> diffSnapshotForms(const std::vector<snapshotForm>& before,
                                                   const std::vector<snapshotForm>& after) {
  std::vector<std::string> beforeKeys, afterKeys;
  for (const auto& f : before) beforeKeys.push_back(snapshotFormFingerprint(f));
  for (const auto& f : after) afterKeys.push_back(snapshotFormFingerprint(f));
  auto beforeIndex = lastIndexByKey(beforeKeys);
  auto afterIndex = lastIndexByKey(afterKeys);
  snapshotFormsDiff diff;
  for (std::size_t i = 0; i < after.size(); ++i)
    if (afterIndex.at(afterKeys[i]) == i && !beforeIndex.contains(afterKeys[i]))
      diff.Added.push_back(after[i]);
  for (std::size_t i = 0; i < before.size(); ++i)
    if (beforeIndex.at(beforeKeys[i]) == i && !afterIndex.contains(beforeKeys[i]))
      diff.Removed.push_back(before[i]);
  if (diff.Added.empty() && diff.Removed.empty()) return std::nullopt;
  return diff;
}

// ---- The whole diff ----

snapshotDiffResult computeSnapshotDiff(const snapshotDocument& before, const snapshotDocument& after) {
  snapshotDiffResult r;
  // Each element group is diffed on its own, so an element listed in two groups is counted once in
  // each.
  r.Elements.Interactive = diffSnapshotElements(before.Interactive, after.Interactive);
  r.Elements.Links = diffSnapshotElements(before.Links, after.Links);
  r.Elements.Buttons = diffSnapshotElements(before.Buttons, after.Buttons);
  r.Elements.Inputs = diffSnapshotElements(before.Inputs, after.Inputs);
  r.Headings = diffSnapshotHeadings(before.Headings, after.Headings);
  r.TextDiff = diffSnapshotText(before.PageText, after.PageText);
  r.ViewportDiff = diffSnapshotViewport(before.Viewport, after.Viewport);
  r.FormsDiff = diffSnapshotForms(before.Forms, after.Forms);
  if (before.URL != after.URL) r.URL = snapshotBeforeAfter{before.URL, after.URL};
  if (before.Title != after.Title) r.Title = snapshotBeforeAfter{before.Title, after.Title};

  std::size_t added = 0, removed = 0, modified = 0;
  for (const auto* g :
       {&r.Elements.Interactive, &r.Elements.Links, &r.Elements.Buttons, &r.Elements.Inputs}) {
    added += g->Added.size();
    removed += g->Removed.size();
    modified += g->Modified.size();
  }

  // Parts follow a fixed order: URL, title, element counts summed over the four groups, headings,
  // then text, viewport and forms; e.g. a changed title and two added links join as the title
  // part, then "2 element(s) added.".
  std::vector<std::string> parts;
  if (r.URL)
    parts.push_back(fmt::format("URL: {} \u2192 {}", base::Quote(before.URL), base::Quote(after.URL)));
  if (r.Title)
    parts.push_back(fmt::format("Title: {} \u2192 {}", base::Quote(before.Title), base::Quote(after.Title)));
  if (added > 0) parts.push_back(fmt::format("{} element(s) added", added));
  if (removed > 0) parts.push_back(fmt::format("{} element(s) removed", removed));
  if (modified > 0) parts.push_back(fmt::format("{} element(s) modified", modified));
  if (!r.Headings.Added.empty()) parts.push_back(fmt::format("{} heading(s) added", r.Headings.Added.size()));
  if (!r.Headings.Removed.empty())
    parts.push_back(fmt::format("{} heading(s) removed", r.Headings.Removed.size()));
  if (r.TextDiff) parts.emplace_back("Page text changed");
  if (r.ViewportDiff) parts.emplace_back("Viewport changed");
  if (r.FormsDiff) parts.emplace_back("Forms changed");

  // Every section that differs adds a part, so NoChanges is true exactly when no section differs.
  if (parts.empty()) {
    r.NoChanges = true;
    r.Summary = "No changes detected.";
  } else {
    r.NoChanges = false;
    r.Summary = base::Join(parts, ". ") + ".";
  }
  return r;
}

// ---- Decoding ----

base::Result<base::Json> cloneSnapshotMap(const base::Json& object) {
  // A null becomes {}; any other non-object is refused.
  if (object.is_null()) return base::Json::object();
  if (!object.is_object()) return base::Fail("snapshot baseline must be a JSON object");
  // Values here come from the JSON reader, so a document copy equals a write-and-read round trip
  // (at a third of its cost on a large page).
  return object;
}

base::Result<snapshotDocument> decodeSnapshotDocument(const base::Json& object) {
  return base::DecodeJsonValue<snapshotDocument>(object);
}

const base::Json* snapshotArg(const base::Json& arguments, std::string_view name) {
  // Null or non-object arguments give none, so runSnapshotDiff then reports "after" as missing.
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_object()) return nullptr;
  return &*it;
}

// ---- The store ----

base::Status SnapshotBaselines::storeSnapshotBaselineFromResult(const std::string& sessionID,
                                                                std::string_view rawResult) {
  if (sessionID.empty()) return {};
  auto decoded = base::Decode<base::JsonObject>(rawResult);
  if (!decoded) return std::unexpected(decoded.error());
  const base::Json& object = decoded->value;
  if (object.is_object()) {
    // Only an explicit boolean false "success" skips storing; a missing or non-boolean field still
    // stores the result.
    auto it = object.find("success");
    if (it != object.end() && it->is_boolean() && !it->get<bool>()) return {};
  }
  return storeSnapshotBaseline(sessionID, object);
}

base::Status SnapshotBaselines::storeSnapshotBaseline(const std::string& sessionID,
                                                      const base::Json& object) {
  if (sessionID.empty()) return {};
  // The copy and its shared pointer are made before locking, so the exclusive hold covers only the
  // assignment, which replaces any earlier baseline; readers holding the old pointer keep it.
  auto copy = cloneSnapshotMap(object);
  if (!copy) return std::unexpected(copy.error());
  auto stored = std::make_shared<const base::Json>(std::move(*copy));
  std::unique_lock lock(snapshotMu_);
  snapshotBaselines_[sessionID] = std::move(stored);
  return {};
}

std::shared_ptr<const base::Json> SnapshotBaselines::getStoredSnapshotBaseline(
    const std::string& sessionID) const {
  if (sessionID.empty()) return nullptr;
  // Returns a copy of the shared pointer, so the baseline stays alive for the caller after Release
  // or a replacement.
  std::shared_lock lock(snapshotMu_);
  auto it = snapshotBaselines_.find(sessionID);
  return it == snapshotBaselines_.end() ? nullptr : it->second;
}

void SnapshotBaselines::Release(const std::string& sessionID) {
  std::shared_ptr<const base::Json> dropped;
  {
    std::unique_lock lock(snapshotMu_);
    auto it = snapshotBaselines_.find(sessionID);
    if (it == snapshotBaselines_.end()) return;
    dropped = std::move(it->second);
    snapshotBaselines_.erase(it);
  }
  // A large snapshot is freed here, outside the lock.
}

base::Result<snapshotDiffResult> SnapshotBaselines::runSnapshotDiff(const base::Json& arguments,
                                                                    const std::string& sessionID) {
  const base::Json* after = snapshotArg(arguments, "after");
  if (after == nullptr) return base::Fail("\"after\" snapshot is required and must be an object.");

  // stored keeps the baseline alive while before points into it, even if the session's entry is
  // replaced or released meanwhile.
  std::shared_ptr<const base::Json> stored;
  const base::Json* before = snapshotArg(arguments, "before");
  if (before == nullptr) {
    stored = getStoredSnapshotBaseline(sessionID);
    if (!stored)
      return base::Fail(
          "No \"before\" snapshot provided and no stored snapshot found for this session. Take a snapshot "
          "first or "
          "provide both before and after.");
    before = stored.get();
  }

  // Both sides are decoded before anything is stored, so a decoding failure leaves the baseline
  // unchanged.
  auto beforeDoc = decodeSnapshotDocument(*before);
  if (!beforeDoc) return base::Fail("before snapshot is missing or invalid");
  auto afterDoc = decodeSnapshotDocument(*after);
  if (!afterDoc) return base::Fail("after snapshot is missing or invalid");

  auto result = computeSnapshotDiff(*beforeDoc, *afterDoc);
  result.Success = true;

  // Only an explicit boolean false keeps the old baseline; absent or any other value makes after
  // the new baseline, also when before came from the arguments. arguments is an object here, since
  // snapshotArg found after in it.
  auto storeAfter = arguments.find("storeAfter");
  bool keepBaseline = storeAfter != arguments.end() && storeAfter->is_boolean() && !storeAfter->get<bool>();
  if (!keepBaseline) {
    if (auto st = storeSnapshotBaseline(sessionID, *after); !st) return std::unexpected(st.error());
  }
  return result;
}

}  // namespace corvane::bridge
