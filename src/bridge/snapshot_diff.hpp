#pragma once
// Snapshot baselines per session and the semantic diff of two page snapshots. The diff is pure; the
// baseline store is the one piece of state, guarded by its own read/write lock.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvane::bridge {

// ---- The typed snapshot the diff reads ----

struct snapshotLocator {
  std::string Recommended;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("recommended", &snapshotLocator::Recommended)};
  }
};

struct snapshotElement {
  std::string Tag;
  std::string Role;
  std::string Name;
  std::string Text;
  base::Json ValuePreview;  // the untyped fields: null when absent
  base::Json Visible;
  base::Json Disabled;
  base::Json Checked;
  base::Json Selected;
  base::Json Href;
  base::Json Placeholder;
  snapshotLocator Locator;
  std::vector<std::string> SelectorCandidates;

  static constexpr auto jsonFields() {
    using E = snapshotElement;
    return std::tuple{base::Field("tag", &E::Tag),
                      base::Field("role", &E::Role),
                      base::Field("name", &E::Name),
                      base::Field("text", &E::Text),
                      base::Field("valuePreview", &E::ValuePreview),
                      base::Field("visible", &E::Visible),
                      base::Field("disabled", &E::Disabled),
                      base::Field("checked", &E::Checked),
                      base::Field("selected", &E::Selected),
                      base::Field("href", &E::Href),
                      base::Field("placeholder", &E::Placeholder),
                      base::Field("locator", &E::Locator),
                      base::Field("selectorCandidates", &E::SelectorCandidates)};
  }
};

struct snapshotHeading {
  base::Json Level;
  std::string Text;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("level", &snapshotHeading::Level),
                      base::Field("text", &snapshotHeading::Text)};
  }
};

struct snapshotForm {
  std::string ID;
  std::string Name;
  std::string Action;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("id", &snapshotForm::ID), base::Field("name", &snapshotForm::Name),
                      base::Field("action", &snapshotForm::Action)};
  }
};

struct snapshotDocument {
  std::string URL;
  std::string Title;
  std::string PageText;
  std::vector<snapshotElement> Interactive;
  std::vector<snapshotElement> Links;
  std::vector<snapshotElement> Buttons;
  std::vector<snapshotElement> Inputs;
  std::vector<snapshotHeading> Headings;
  std::map<std::string, base::Json> Viewport;
  std::vector<snapshotForm> Forms;

  static constexpr auto jsonFields() {
    using D = snapshotDocument;
    return std::tuple{base::Field("url", &D::URL),           base::Field("title", &D::Title),
                      base::Field("pageText", &D::PageText), base::Field("interactive", &D::Interactive),
                      base::Field("links", &D::Links),       base::Field("buttons", &D::Buttons),
                      base::Field("inputs", &D::Inputs),     base::Field("headings", &D::Headings),
                      base::Field("viewport", &D::Viewport), base::Field("forms", &D::Forms)};
  }
};

// ---- The diff's answer ----

struct snapshotBeforeAfter {
  base::Json Before;
  base::Json After;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("before", &snapshotBeforeAfter::Before),
                      base::Field("after", &snapshotBeforeAfter::After)};
  }
};

// The short form of an element: each of the four is null when empty. It is a map of its keys, so
// they are written in ascending order.
struct compactElement {
  std::optional<std::string> Tag;
  std::optional<std::string> Role;
  std::optional<std::string> Text;
  std::optional<std::string> Selector;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("role", &compactElement::Role),
                      base::Field("selector", &compactElement::Selector),
                      base::Field("tag", &compactElement::Tag), base::Field("text", &compactElement::Text)};
  }
};

struct snapshotFieldChange {
  std::string Field;
  base::Json Before;
  base::Json After;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("field", &snapshotFieldChange::Field),
                      base::Field("before", &snapshotFieldChange::Before),
                      base::Field("after", &snapshotFieldChange::After)};
  }
};

struct snapshotModifiedElement {
  compactElement Element;
  std::vector<snapshotFieldChange> Changes;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("element", &snapshotModifiedElement::Element),
                      base::Field("changes", &snapshotModifiedElement::Changes)};
  }
};

struct snapshotElementArrayDiff {
  std::vector<compactElement> Added;
  std::vector<compactElement> Removed;
  std::vector<snapshotModifiedElement> Modified;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("added", &snapshotElementArrayDiff::Added),
                      base::Field("removed", &snapshotElementArrayDiff::Removed),
                      base::Field("modified", &snapshotElementArrayDiff::Modified)};
  }
};

struct snapshotElementGroups {
  snapshotElementArrayDiff Interactive;
  snapshotElementArrayDiff Links;
  snapshotElementArrayDiff Buttons;
  snapshotElementArrayDiff Inputs;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("interactive", &snapshotElementGroups::Interactive),
                      base::Field("links", &snapshotElementGroups::Links),
                      base::Field("buttons", &snapshotElementGroups::Buttons),
                      base::Field("inputs", &snapshotElementGroups::Inputs)};
  }
};

struct snapshotHeadingDiff {
  std::vector<snapshotHeading> Added;
  std::vector<snapshotHeading> Removed;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("added", &snapshotHeadingDiff::Added),
                      base::Field("removed", &snapshotHeadingDiff::Removed)};
  }
};

struct snapshotTextDiff {
  bool Changed = true;
  std::vector<std::string> AddedLines;
  std::vector<std::string> RemovedLines;
  std::int64_t BeforeLength = 0;
  std::int64_t AfterLength = 0;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("changed", &snapshotTextDiff::Changed),
                      base::Field("addedLines", &snapshotTextDiff::AddedLines),
                      base::Field("removedLines", &snapshotTextDiff::RemovedLines),
                      base::Field("beforeLength", &snapshotTextDiff::BeforeLength),
                      base::Field("afterLength", &snapshotTextDiff::AfterLength)};
  }
};

struct snapshotFormsDiff {
  std::vector<snapshotForm> Added;
  std::vector<snapshotForm> Removed;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("added", &snapshotFormsDiff::Added),
                      base::Field("removed", &snapshotFormsDiff::Removed)};
  }
};

struct snapshotDiffResult {
  bool Success = false;
  bool NoChanges = false;
  std::string Summary;
  std::optional<snapshotBeforeAfter> URL;
  std::optional<snapshotBeforeAfter> Title;
  snapshotElementGroups Elements;
  snapshotHeadingDiff Headings;
  std::optional<snapshotTextDiff> TextDiff;
  std::optional<std::map<std::string, snapshotBeforeAfter>> ViewportDiff;
  std::optional<snapshotFormsDiff> FormsDiff;

  static constexpr auto jsonFields() {
    using R = snapshotDiffResult;
    return std::tuple{base::Field("success", &R::Success),
                      base::Field("noChanges", &R::NoChanges),
                      base::Field("summary", &R::Summary),
                      base::Field("url", &R::URL),
                      base::Field("title", &R::Title),
                      base::Field("elements", &R::Elements),
                      base::Field("headings", &R::Headings),
                      base::Field("textDiff", &R::TextDiff),
                      base::Field("viewportDiff", &R::ViewportDiff),
                      base::Field("formsDiff", &R::FormsDiff)};
  }
};

inline constexpr std::size_t kSnapshotNameFingerprintBytes = 100;
inline constexpr std::size_t kSnapshotTextLineLimit = 20;

// ---- Pure steps ----

// A deep copy (as encoding and decoding again would make); an absent (null) object yields {}.
base::Result<base::Json> cloneSnapshotMap(const base::Json& object);
base::Result<snapshotDocument> decodeSnapshotDocument(const base::Json& object);
// The named argument when it is a JSON object, else none.
const base::Json* snapshotArg(const base::Json& arguments, std::string_view name);

std::string snapshotElementFingerprint(const snapshotElement& e);
compactElement compactSnapshotElement(const snapshotElement& e);
std::vector<snapshotFieldChange> detectSnapshotElementChanges(const snapshotElement& before,
                                                              const snapshotElement& after);
snapshotElementArrayDiff diffSnapshotElements(const std::vector<snapshotElement>& before,
                                              const std::vector<snapshotElement>& after);
std::string snapshotHeadingKey(const snapshotHeading& h);
snapshotHeadingDiff diffSnapshotHeadings(const std::vector<snapshotHeading>& before,
                                         const std::vector<snapshotHeading>& after);
std::optional<snapshotTextDiff> diffSnapshotText(std::string_view before, std::string_view after);
std::optional<std::map<std::string, snapshotBeforeAfter>> diffSnapshotViewport(
    const std::map<std::string, base::Json>& before, const std::map<std::string, base::Json>& after);
std::string snapshotFormFingerprint(const snapshotForm& f);
std::optional<snapshotFormsDiff> diffSnapshotForms(const std::vector<snapshotForm>& before,
                                                   const std::vector<snapshotForm>& after);

// The diff of two snapshots; Success is left false (the caller sets it).
snapshotDiffResult computeSnapshotDiff(const snapshotDocument& before, const snapshotDocument& after);

// ---- The baseline store ----

// The last snapshot of each session. Stored objects are copies and never change afterwards, so a
// reader may share one without holding the lock.
class SnapshotBaselines {
 public:
  // After a snapshot reply: rawResult is the reply's "result" as received. Nothing for an empty
  // session id or a result whose "success" is false; a JSON null is stored as {}.
  base::Status storeSnapshotBaselineFromResult(const std::string& sessionID, std::string_view rawResult);
  base::Status storeSnapshotBaseline(const std::string& sessionID, const base::Json& object);
  // None when the session id is empty or has no baseline.
  std::shared_ptr<const base::Json> getStoredSnapshotBaseline(const std::string& sessionID) const;
  // Drops the session's baseline once the session is over. A reader that holds it keeps its copy.
  void Release(const std::string& sessionID);

  // The local answer of the snapshot-diff tool (arguments may be null).
  base::Result<snapshotDiffResult> runSnapshotDiff(const base::Json& arguments, const std::string& sessionID);

 private:
  mutable std::shared_mutex snapshotMu_;
  std::map<std::string, std::shared_ptr<const base::Json>, std::less<>> snapshotBaselines_;
};

}  // namespace corvane::bridge
