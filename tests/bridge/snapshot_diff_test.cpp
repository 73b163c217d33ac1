#include "bridge/snapshot_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane::bridge {
namespace {

base::Json J(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) ADD_FAILURE() << "bad JSON in test: " << text;
  return v ? *v : base::Json();
}

snapshotDocument Doc(std::string_view text) {
  auto d = decodeSnapshotDocument(J(text));
  if (!d) ADD_FAILURE() << d.error().message();
  return d ? *d : snapshotDocument{};
}

// The diff as the agent receives it, read back as a document.
base::Json Diff(std::string_view before, std::string_view after) {
  auto text = base::Encode(computeSnapshotDiff(Doc(before), Doc(after)));
  if (!text) ADD_FAILURE() << text.error().message();
  return text ? J(*text) : base::Json();
}

// Lists the diff leaves unordered are compared as sorted copies.
base::Json Sorted(base::Json list) {
  std::sort(list.begin(), list.end());
  return list;
}

std::string Name(char c, std::size_t n) { return std::string(n, c); }

TEST(SnapshotDiff, IdenticalSnapshots) {
  const char* page =
      R"({"url":"https://a.test/","title":"T","pageText":"x\ny","interactive":[{"tag":"a","name":"n"}],
      "headings":[{"level":1,"text":"H"}],"viewport":{"width":10},"forms":[{"id":"f"}]})";
  auto text = base::Encode(computeSnapshotDiff(Doc(page), Doc(page)));
  ASSERT_TRUE(text);
  const char* emptyGroup = R"({"added":[],"removed":[],"modified":[]})";
  EXPECT_EQ(
      *text,
      std::string(R"({"success":false,"noChanges":true,"summary":"No changes detected.","url":null,)") +
          R"("title":null,"elements":{"interactive":)" + emptyGroup + R"(,"links":)" + emptyGroup +
          R"(,"buttons":)" + emptyGroup + R"(,"inputs":)" + emptyGroup +
          R"(},"headings":{"added":[],"removed":[]},"textDiff":null,"viewportDiff":null,"formsDiff":null})");
}

TEST(SnapshotDiff, Elements) {
  const std::string longName = Name('n', 100);
  struct Case {
    std::string_view name;
    std::string before, after;  // the "interactive" lists
    std::string added, removed, modified;
  };
  const Case cases[] = {
      {"added", R"([{"tag":"a","name":"x"}])",
       R"([{"tag":"a","name":"x"},{"tag":"button","role":"button","text":"Go",
        "locator":{"recommended":"#go"}}])",
       R"([{"tag":"button","role":"button","text":"Go","selector":"#go"}])", "[]", "[]"},
      {"removed, short text from the name and selector from the first candidate",
       R"([{"tag":"a","name":"Home","selectorCandidates":["#h","#i"]},{"tag":"b"}])", R"([{"tag":"b"}])",
       "[]", R"([{"tag":"a","role":null,"text":"Home","selector":"#h"}])", "[]"},
      {"visible true to absent", R"([{"tag":"a","visible":true,"text":"t"}])", R"([{"tag":"a","text":"u"}])",
       "[]", "[]",
       R"([{"element":{"tag":"a","role":null,"text":"u","selector":null},"changes":[
           {"field":"text","before":"t","after":"u"},{"field":"visible","before":true,"after":null}]}])"},
      {"the nine fields in their order",
       R"([{"tag":"i","text":"a","valuePreview":"1","visible":true,"disabled":false,"checked":null,"selected":[1],
            "href":"/a","placeholder":{"k":1}}])",
       R"([{"tag":"i","text":"b","valuePreview":1,"visible":false,"disabled":true,"checked":false,"selected":[1,2],
            "href":"/b","placeholder":{"k":2}}])",
       "[]", "[]",
       R"([{"element":{"tag":"i","role":null,"text":"b","selector":null},"changes":[
           {"field":"text","before":"a","after":"b"},{"field":"valuePreview","before":"1","after":1},
           {"field":"visible","before":true,"after":false},{"field":"disabled","before":false,"after":true},
           {"field":"checked","before":null,"after":false},{"field":"selected","before":[1],"after":[1,2]},
           {"field":"href","before":"/a","after":"/b"},{"field":"placeholder","before":{"k":1},"after":{"k":2}}]}])"},
      {"equal values of the same kind are no change",
       R"([{"tag":"i","valuePreview":1,"checked":null,"selected":{"a":[1]}}])",
       R"([{"tag":"i","valuePreview":1.0,"selected":{"a":[1.0]}}])", "[]", "[]", "[]"},
      {"name changed after byte 100 is the same element", R"([{"tag":"a","name":")" + longName + R"(x"}])",
       R"([{"tag":"a","name":")" + longName + R"(y"}])", "[]", "[]",
       R"([{"element":{"tag":"a","role":null,"text":")" + longName + R"(y","selector":null},
           "changes":[{"field":"name","before":")" +
           longName + R"(x","after":")" + longName + R"(y"}]}])"},
      {"name changed within the first 100 bytes is another element",
       R"([{"tag":"a","name":"x)" + longName + R"("}])", R"([{"tag":"a","name":"y)" + longName + R"("}])",
       R"([{"tag":"a","role":null,"text":"y)" + longName + R"(","selector":null}])",
       R"([{"tag":"a","role":null,"text":"x)" + longName + R"(","selector":null}])", "[]"},
      {"duplicates count once, the later one", R"([{"tag":"a","text":"1"},{"tag":"a","text":"2"}])",
       R"([{"tag":"a","text":"2"},{"tag":"a","text":"3"}])", "[]", "[]",
       R"([{"element":{"tag":"a","role":null,"text":"3","selector":null},"changes":[{"field":"text","before":"2","after":"3"}]}])"},
      {"a duplicate added once, as the later one", "[]", R"([{"tag":"x","text":"1"},{"tag":"x","text":"2"}])",
       R"([{"tag":"x","text":"2"}])", "[]", "[]"},
      {"fingerprint-less elements share one key", R"([{"text":"p"},{"text":"q"}])", R"([{"text":"q"},{}])",
       "[]", "[]",
       R"([{"element":{"tag":null,"role":null,"text":null,"selector":null},"changes":[{"field":"text","before":"q","after":""}]}])"},
      {"several added and removed", R"([{"tag":"a"},{"tag":"b"},{"tag":"c"}])",
       R"([{"tag":"d"},{"tag":"b"},{"tag":"e"}])",
       R"([{"tag":"e","role":null,"text":null,"selector":null},{"tag":"d","role":null,"text":null,"selector":null}])",
       R"([{"tag":"c","role":null,"text":null,"selector":null},{"tag":"a","role":null,"text":null,"selector":null}])",
       "[]"},
  };
  auto fill = [](base::Json want) {
    // Short elements always carry all four keys; the table leaves out the null ones where obvious.
    for (auto& e : want)
      for (auto k : {"tag", "role", "text", "selector"})
        if (!e.contains(k)) e[k] = nullptr;
    return want;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Diff(R"({"interactive":)" + c.before + "}", R"({"interactive":)" + c.after + "}");
    const auto& g = d["elements"]["interactive"];
    EXPECT_EQ(Sorted(g["added"]), Sorted(fill(J(c.added))));
    EXPECT_EQ(Sorted(g["removed"]), Sorted(fill(J(c.removed))));
    EXPECT_EQ(Sorted(g["modified"]), Sorted(J(c.modified)));
  }
}

// The short element is a map: its keys are written in ascending order wherever it appears.
TEST(SnapshotDiff, ShortElementKeysAscending) {
  struct Case {
    std::string_view name, before, after, want;  // want: the written "interactive" group
  };
  const Case cases[] = {
      {"added", "[]", R"([{"tag":"a","role":"link","text":"Go","locator":{"recommended":"#go"}}])",
       R"({"added":[{"role":"link","selector":"#go","tag":"a","text":"Go"}],"removed":[],"modified":[]})"},
      {"removed, nulls kept", R"([{"tag":"b"}])", "[]",
       R"({"added":[],"removed":[{"role":null,"selector":null,"tag":"b","text":null}],"modified":[]})"},
      {"modified", R"([{"tag":"i","name":"n","visible":true}])",
       R"([{"tag":"i","name":"n","visible":false}])",
       R"({"added":[],"removed":[],"modified":[{"element":{"role":null,"selector":null,"tag":"i","text":"n"},)"
       R"("changes":[{"field":"visible","before":true,"after":false}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = computeSnapshotDiff(Doc(R"({"interactive":)" + std::string(c.before) + "}"),
                                 Doc(R"({"interactive":)" + std::string(c.after) + "}"));
    auto text = base::Encode(d.Elements.Interactive);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(SnapshotDiff, SummarySentence) {
  auto d = Diff(R"({"url":"https://a.test/","title":"Old \"one\"","pageText":"a","links":[{"tag":"a"}],
                   "buttons":[{"tag":"b","text":"1"}],"headings":[{"level":1,"text":"x"}],"forms":[]})",
                R"({"url":"https://a.test/é","title":"New\n","pageText":"b","interactive":[{"tag":"i"}],
                   "inputs":[{"tag":"input"}],"buttons":[{"tag":"b","text":"2"}],
                   "headings":[{"level":2,"text":"x"},{"level":3,"text":"y"}],"viewport":{"width":1},"forms":[{"id":"f"}]})");
  EXPECT_EQ(
      d["summary"],
      "URL: \"https://a.test/\" \u2192 \"https://a.test/é\". Title: \"Old \\\"one\\\"\" \u2192 \"New\\n\". "
      "2 element(s) added. 1 element(s) removed. 1 element(s) modified. 2 heading(s) added. "
      "1 heading(s) removed. Page text changed. Viewport changed. Forms changed.");
  EXPECT_EQ(d["noChanges"], false);
  EXPECT_EQ(d["url"], J(R"({"before":"https://a.test/","after":"https://a.test/é"})"));
  EXPECT_EQ(d["title"], J(R"({"before":"Old \"one\"","after":"New\n"})"));
}

TEST(SnapshotDiff, HeadingKeys) {
  struct Case {
    std::string_view level, want;
  };
  const Case cases[] = {
      {"2", "2:t"},           {"2.0", "2:t"},         {"\"2\"", "2:t"},       {"1.5", "1.5:t"},
      {"-3", "-3:t"},         {"123456", "123456:t"}, {"1000000", "1e+06:t"}, {"1234567", "1.234567e+06:t"},
      {"0.0001", "0.0001:t"}, {"0.00001", "1e-05:t"}, {"true", "true:t"},     {"null", "<nil>:t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto h = base::DecodeJsonValue<snapshotHeading>(
        J(std::string(R"({"text":"t","level":)") + std::string(c.level) + "}"));
    ASSERT_TRUE(h);
    EXPECT_EQ(snapshotHeadingKey(*h), c.want);
  }
  EXPECT_EQ(snapshotHeadingKey({}), "<nil>:");

  // Matching by key, in list order, duplicates listed as often as they occur.
  auto d = Diff(
      R"({"headings":[{"level":2,"text":"A"},{"level":"1","text":"B"},{"level":4,"text":"C"},{"level":4,"text":"C"}]})",
      R"({"headings":[{"level":"2","text":"A"},{"level":1.0,"text":"B"},{"text":"D"},{"level":5,"text":"E"},{"text":"D"}]})");
  EXPECT_EQ(d["headings"],
            J(R"({"added":[{"level":null,"text":"D"},{"level":5,"text":"E"},{"level":null,"text":"D"}],
                                   "removed":[{"level":4,"text":"C"},{"level":4,"text":"C"}]})"));
  EXPECT_EQ(d["summary"], "3 heading(s) added. 2 heading(s) removed.");
}

TEST(SnapshotDiff, TextLines) {
  std::string many;
  for (int i = 0; i < 25; ++i) many += "new " + std::to_string(i) + "\n";
  struct Case {
    std::string_view name;
    std::string before, after;
    std::string want;  // the text diff, or null
  };
  const Case cases[] = {
      {"equal texts", "a\nb", "a\nb", "null"},
      {"a line came and a line went", "keep\nold", "keep\nnew",
       R"({"changed":true,"addedLines":["new"],"removedLines":["old"],"beforeLength":8,"afterLength":8})"},
      {"blank lines only", "a\nb", "a\n  \n\t\nb",
       R"({"changed":true,"addedLines":[],"removedLines":[],"beforeLength":3,"afterLength":8})"},
      {"order only", "a\nb", "b\na",
       R"({"changed":true,"addedLines":[],"removedLines":[],"beforeLength":3,"afterLength":3})"},
      {"lines stay untrimmed and repeat", "x", "  y \n  y ",
       R"({"changed":true,"addedLines":["  y ","  y "],"removedLines":["x"],"beforeLength":1,"afterLength":9})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json before = {{"pageText", c.before}}, after = {{"pageText", c.after}};
    auto d = Diff(*base::Write(before), *base::Write(after));
    EXPECT_EQ(d["textDiff"], J(c.want));
  }

  auto capped = diffSnapshotText("", many);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->AddedLines.size(), 20u);
  EXPECT_EQ(capped->AddedLines.front(), "new 0");
  EXPECT_EQ(capped->AddedLines.back(), "new 19");
  EXPECT_EQ(diffSnapshotText(many, "")->RemovedLines.size(), 20u);
}

TEST(SnapshotDiff, ViewportAndForms) {
  struct Case {
    std::string_view name, before, after, wantViewport, wantForms;
  };
  const Case cases[] = {
      {"both absent", "{}", "{}", "null", "null"},
      {"other keys are ignored", R"({"viewport":{"width":1,"zoom":1}})",
       R"({"viewport":{"width":1.0,"zoom":2}})", "null", "null"},
      {"missing against zero", R"({"viewport":{"scrollY":0}})", R"({"viewport":{}})",
       R"({"scrollY":{"before":0,"after":null}})", "null"},
      {"one side absent", R"({"viewport":{"width":390,"height":844,"devicePixelRatio":3}})", "{}",
       R"({"devicePixelRatio":{"before":3,"after":null},"height":{"before":844,"after":null},"width":{"before":390,"after":null}})",
       "null"},
      {"a form came", R"({"forms":[{"id":"a"}]})",
       R"({"forms":[{"id":"a"},{"id":"b","name":"n","action":"/x"}]})", "null",
       R"({"added":[{"id":"b","name":"n","action":"/x"}],"removed":[]})"},
      {"a form went, duplicates collapse", R"({"forms":[{"id":"a"},{"id":"a"},{"name":"z"}]})",
       R"({"forms":[{"name":"z"}]})", "null", R"({"added":[],"removed":[{"id":"a","name":"","action":""}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Diff(c.before, c.after);
    EXPECT_EQ(d["viewportDiff"], J(c.wantViewport));
    EXPECT_EQ(d["formsDiff"], J(c.wantForms));
  }
}

class SnapshotBaselinesTest : public ::testing::Test {
 protected:
  base::Result<base::Json> run(std::string_view args, const std::string& session = "s1") {
    auto r = store.runSnapshotDiff(J(args), session);
    if (!r) return std::unexpected(r.error());
    auto text = base::Encode(*r);
    return J(*text);
  }
  std::string baselineURL(const std::string& session = "s1") {
    auto b = store.getStoredSnapshotBaseline(session);
    if (!b) return "<none>";
    return b->value("url", std::string("<no url>"));
  }
  SnapshotBaselines store;
};

TEST_F(SnapshotBaselinesTest, RunErrors) {
  ASSERT_TRUE(store.storeSnapshotBaseline("s1", J(R"({"url":"https://base.test/"})")));
  struct Case {
    std::string_view name, args, session, want;
  };
  const Case cases[] = {
      {"no after", R"({"before":{}})", "s1", "\"after\" snapshot is required and must be an object."},
      {"after not an object", R"({"after":[1]})", "s1",
       "\"after\" snapshot is required and must be an object."},
      {"no arguments", "null", "s1", "\"after\" snapshot is required and must be an object."},
      {"no baseline for the session", R"({"after":{}})", "s2",
       "No \"before\" snapshot provided and no stored snapshot found for this session. Take a snapshot first "
       "or provide "
       "both before and after."},
      {"empty session id", R"({"after":{}})", "",
       "No \"before\" snapshot provided and no stored snapshot found for this session. Take a snapshot first "
       "or provide "
       "both before and after."},
      {"before with a list that is not one", R"({"before":{"interactive":{}},"after":{}})", "s1",
       "before snapshot is missing or invalid"},
      {"after with a numeric url", R"({"before":{},"after":{"url":5}})", "s1",
       "after snapshot is missing or invalid"},
      {"after with a bad element", R"({"after":{"links":[{"tag":1}]}})", "s1",
       "after snapshot is missing or invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, std::string(c.session));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(baselineURL(), "https://base.test/");  // failed diffs change nothing
}

TEST_F(SnapshotBaselinesTest, StoreFromResult) {
  struct Case {
    std::string_view name, raw;
    bool ok;
    std::string_view wantURL;
  };
  const Case cases[] = {
      {"stored", R"({"success":true,"url":"https://one.test/"})", true, "https://one.test/"},
      {"success false leaves it", R"({"success":false,"url":"https://two.test/"})", true,
       "https://one.test/"},
      {"without success stored", R"({"url":"https://three.test/"})", true, "https://three.test/"},
      {"success as text is stored", R"({"success":"false","url":"https://four.test/"})", true,
       "https://four.test/"},
      {"not an object", R"([1,2])", false, "https://four.test/"},
      {"absent result", "", false, "https://four.test/"},
      {"null becomes an empty object", "null", true, "<no url>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = store.storeSnapshotBaselineFromResult("s1", c.raw);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(baselineURL(), c.wantURL);
  }
  EXPECT_TRUE(store.storeSnapshotBaselineFromResult("", R"({"url":"x"})"));
  EXPECT_EQ(store.getStoredSnapshotBaseline(""), nullptr);
}

TEST_F(SnapshotBaselinesTest, DiffAgainstBaselineAndStoreAfter) {
  ASSERT_TRUE(store.storeSnapshotBaselineFromResult("s1", R"({"url":"https://a.test/"})"));
  struct Case {
    std::string_view name, args, wantSummaryStart, wantBaseline;
  };
  const Case cases[] = {
      {"against the baseline, after stored", R"({"after":{"url":"https://b.test/"}})",
       "URL: \"https://a.test/\"", "https://b.test/"},
      {"storeAfter false keeps the baseline", R"({"after":{"url":"https://c.test/"},"storeAfter":false})",
       "URL: \"https://b.test/\"", "https://b.test/"},
      {"storeAfter as text stores", R"({"after":{"url":"https://d.test/"},"storeAfter":"false"})",
       "URL: \"https://b.test/\"", "https://d.test/"},
      {"before as text falls back", R"({"before":"x","after":{"url":"https://d.test/"}})",
       "No changes detected.", "https://d.test/"},
      {"before as null falls back", R"({"before":null,"after":{"url":"https://e.test/"}})",
       "URL: \"https://d.test/\"", "https://e.test/"},
      {"before as a number falls back",
       R"({"before":3,"after":{"url":"https://e.test/"},"storeAfter":false})", "No changes detected.",
       "https://e.test/"},
      {"a given before wins", R"({"before":{"url":"https://z.test/"},"after":{"url":"https://f.test/"}})",
       "URL: \"https://z.test/\"", "https://f.test/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["success"], true);
    EXPECT_TRUE((*r)["summary"].get<std::string>().starts_with(c.wantSummaryStart)) << (*r)["summary"];
    EXPECT_EQ(baselineURL(), c.wantBaseline);
  }
  EXPECT_EQ(baselineURL("s2"), "<none>");
}

// A stored baseline is a copy: later changes to the caller's object do not reach it.
TEST_F(SnapshotBaselinesTest, StoredObjectIsACopy) {
  base::Json obj = J(R"({"url":"https://a.test/","n":{"k":1}})");
  ASSERT_TRUE(store.storeSnapshotBaseline("s1", obj));
  obj["url"] = "changed";
  obj["n"]["k"] = 2;
  auto b = store.getStoredSnapshotBaseline("s1");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, J(R"({"url":"https://a.test/","n":{"k":1}})"));
}

}  // namespace
}  // namespace corvane::bridge
