#include "dispatch/interaction.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::dispatch {
namespace {

std::string Json(const auto& v) {
  auto text = base::Encode(v);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Names the expression of an evaluate step by the builder that makes it for this selector.
std::string ExpressionKind(const std::string& expr, std::string_view selector) {
  const std::pair<std::string_view, std::function<std::string(std::string_view)>> builders[] = {
      {"coordinates", CoordinateExpression},
      {"activationState", ActivationStateExpression},
      {"focus", FocusExpression},
      {"keyboardActivation", KeyboardActivationExpression},
      {"blurReadback", BlurReadbackExpression},
      {"selectorTelemetry", SelectorTelemetryExpression}};
  for (const auto& [name, build] : builders) {
    if (expr == build(selector)) return std::string(name);
  }
  return "?";
}

// One line per step: "evaluate <expression kind> <returnKey>" or "cdp <method> <params JSON>".
std::vector<std::string> Summary(const std::vector<InteractionStep>& steps, std::string_view selector) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    EXPECT_TRUE(s.Condition.empty() && s.IfTrue.empty());
    if (s.Type == "evaluate") {
      EXPECT_TRUE(s.Method.empty() && s.Params.empty());
      out.push_back("evaluate " + ExpressionKind(s.Expression, selector) + " " + s.ReturnKey);
    } else {
      EXPECT_TRUE(s.Expression.empty() && s.ReturnKey.empty());
      out.push_back(s.Type + " " + s.Method + " " + Json(s.Params));
    }
  }
  return out;
}

const std::string kMove = R"(cdp Input.dispatchMouseEvent {"type":"mouseMoved","x":12,"y":-3})";
const std::string kPress1 =
    R"(cdp Input.dispatchMouseEvent {"button":"left","clickCount":1,"type":"mousePressed","x":12,"y":-3})";
const std::string kRelease1 =
    R"(cdp Input.dispatchMouseEvent {"button":"left","clickCount":1,"type":"mouseReleased","x":12,"y":-3})";
const std::string kPress2 =
    R"(cdp Input.dispatchMouseEvent {"button":"left","clickCount":2,"type":"mousePressed","x":12,"y":-3})";
const std::string kRelease2 =
    R"(cdp Input.dispatchMouseEvent {"button":"left","clickCount":2,"type":"mouseReleased","x":12,"y":-3})";
const std::vector<std::string> kClear = {
    R"(cdp Input.dispatchKeyEvent {"code":"KeyA","key":"a","modifiers":2,"type":"keyDown","windowsVirtualKeyCode":65})",
    R"(cdp Input.dispatchKeyEvent {"code":"KeyA","key":"a","modifiers":2,"type":"keyUp","windowsVirtualKeyCode":65})",
    R"(cdp Input.dispatchKeyEvent {"code":"Delete","key":"Delete","type":"keyDown","windowsVirtualKeyCode":46})",
    R"(cdp Input.dispatchKeyEvent {"code":"Delete","key":"Delete","type":"keyUp","windowsVirtualKeyCode":46})",
};

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(InteractionPlans, StepsInOrder) {
  const std::string sel = "#go";
  struct Case {
    std::string name;
    std::vector<InteractionStep> steps;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"click",
       BuildClickPlan(sel, 12, -3),
       {"evaluate focus focusState", kMove, kPress1, kRelease1, "evaluate activationState afterState"}},
      {"double click",
       BuildDoubleClickPlan(sel, 12, -3),
       {"evaluate focus focusState", kMove, kPress1, kRelease1, kPress2, kRelease2,
        "evaluate activationState afterState"}},
      {"clear field", ClearFieldSteps(), kClear},
      {"write without clearing",
       BuildWriteFieldPlan(sel, "hé\"llo", 12, -3, false),
       {kMove, kPress1, kRelease1, R"(cdp Input.insertText {"text":"hé\"llo"})",
        "evaluate blurReadback readback"}},
      {"write after clearing", BuildWriteFieldPlan(sel, "x", 12, -3, true),
       Concat({{kMove, kPress1, kRelease1},
               kClear,
               {R"(cdp Input.insertText {"text":"x"})", "evaluate blurReadback readback"}})},
      {"write of an empty text still inserts",
       BuildWriteFieldPlan(sel, "", 12, -3, false),
       {kMove, kPress1, kRelease1, R"(cdp Input.insertText {"text":""})", "evaluate blurReadback readback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summary(c.steps, sel), c.want);
  }
}

TEST(InteractionPlans, LargeCoordinatesStayIntegers) {
  auto steps = BuildClickPlan("a", 9007199254740993, 0);
  EXPECT_EQ(Json(steps[1].Params), R"({"type":"mouseMoved","x":9007199254740993,"y":0})");
}

TEST(InteractionStepJson, EmptyFieldsAreLeftOutAndNestedStepsWritten) {
  InteractionStep bare;
  EXPECT_EQ(Json(bare), R"({"type":""})");

  InteractionStep cond;
  cond.Type = "evaluate";
  cond.Expression = "1";
  cond.ReturnKey = "r";
  cond.Condition = "r === 1";
  cond.IfTrue = ClearFieldSteps();
  cond.IfTrue.resize(1);
  EXPECT_EQ(
      Json(cond),
      R"({"type":"evaluate","expression":"1","returnKey":"r","condition":"r === 1","ifTrue":[)"
      R"({"type":"cdp","method":"Input.dispatchKeyEvent","params":{"code":"KeyA","key":"a","modifiers":2,)"
      R"("type":"keyDown","windowsVirtualKeyCode":65}}]})");
}

TEST(ExpressionSet, FieldsInOrderAndEachBuiltForTheSelector) {
  auto set = BuildExpressionSet("#x");
  EXPECT_EQ(Json(set), "{\"coordinates\":" + JsonLiteral(set.Coordinates) + ",\"activationState\":" +
                           JsonLiteral(set.ActivationState) + ",\"focus\":" + JsonLiteral(set.Focus) +
                           ",\"keyboardActivation\":" + JsonLiteral(set.KeyboardActivation) +
                           ",\"blurReadback\":" + JsonLiteral(set.BlurReadback) +
                           ",\"selectorTelemetry\":" + JsonLiteral(set.SelectorTelemetry) + "}");
  EXPECT_EQ(set.Coordinates, CoordinateExpression("#x"));
  EXPECT_EQ(set.ActivationState, ActivationStateExpression("#x"));
  EXPECT_EQ(set.Focus, FocusExpression("#x"));
  EXPECT_EQ(set.KeyboardActivation, KeyboardActivationExpression("#x"));
  EXPECT_EQ(set.BlurReadback, BlurReadbackExpression("#x"));
  EXPECT_EQ(set.SelectorTelemetry, SelectorTelemetryExpression("#x"));
}

TEST(JsonLiteral, EscapesWhatCouldEndALiteralOrAScript) {
  struct Case {
    std::string name, input, want;
  };
  const Case cases[] = {
      {"plain", "#submit", R"("#submit")"},
      {"quotes", R"(a"b'c)", R"("a\"b'c")"},
      {"backslash", R"([data-x="a\"b"])", R"("[data-x=\"a\\\"b\"]")"},
      {"script end", "</script><script>alert(1)</script>",
       R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"ampersand", "a&b", R"("a\u0026b")"},
      {"line breaks", "a\nb\r\u2028\u2029", R"("a\nb\r\u2028\u2029")"},
      {"bad utf-8", "a\xff", R"("a\ufffd")"},
      {"blanks stay", "   ", R"("   ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonLiteral(c.input), c.want);
  }
}

TEST(Expressions, SelectorAppearsOnceAsALiteral) {
  const std::string selectors[] = {"#a", R"(a"); alert(1); (")", "</script><b>", "\\", ""};
  const std::function<std::string(std::string_view)> builders[] = {
      CoordinateExpression,         ActivationStateExpression, FocusExpression,
      KeyboardActivationExpression, BlurReadbackExpression,    SelectorTelemetryExpression};
  for (const auto& sel : selectors) {
    for (std::size_t i = 0; i < std::size(builders); ++i) {
      SCOPED_TRACE(sel + " / builder " + std::to_string(i));
      auto expr = builders[i](sel);
      auto literal = "querySelector(" + JsonLiteral(sel) + ")";
      auto at = expr.find(literal);
      ASSERT_NE(at, std::string::npos) << expr;
      EXPECT_EQ(expr.find(literal, at + 1), std::string::npos);
      EXPECT_EQ(expr.find("__SELECTOR__"), std::string::npos);
      EXPECT_EQ(expr.find("</"), std::string::npos);
      EXPECT_TRUE(expr.starts_with("(function () {")) << expr.substr(0, 40);
      EXPECT_TRUE(expr.ends_with("})()"));
    }
  }
}

TEST(FillTemplate, NeedsExactlyOnePlace) {
  EXPECT_EQ(FillTemplate("f(@)", "@", "\"x\""), "f(\"x\")");
  for (std::string_view bad : {"f()", "f(@, @)"}) {
    SCOPED_TRACE(bad);
    auto out = FillTemplate(bad, "@", "\"x\"");
    EXPECT_NE(out.find("throw new Error"), std::string::npos);
    EXPECT_EQ(out.find("\"x\""), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::dispatch
