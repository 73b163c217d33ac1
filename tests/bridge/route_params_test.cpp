/*
 * Checks the session routing helpers against tables of cases: how resolveSlotRoutingKey picks a
 * key, how the two optional-routing variants stamp sessionId and ownerKey into a parameter map,
 * and how buildRoutedParams also adds the tabId and windowId of the current slot kept in a
 * BridgeManagedSlotState. Each row runs under SCOPED_TRACE so a failure names its case.
 */
#include "bridge/route_params.hpp"

#include <gtest/gtest.h>

#include "bridge/slot_routing.hpp"

namespace corvane::bridge {
namespace {

using base::Json;

// The trimmed owner key comes first, then the trimmed session id, then the literal "default". A
// key that trims to nothing counts as absent.
TEST(ResolveSlotRoutingKey, OwnerThenSessionThenDefault) {
  struct Case {
    std::string_view name, sessionID, ownerKey, want;
  };
  const Case cases[] = {
      {"owner key wins", "sess", "owner", "owner"},
      {"owner key trimmed", "sess", "  owner\t", "owner"},
      {"blank owner falls back to session", " sess ", "   ", "sess"},
      {"neither", " ", "", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveSlotRoutingKey(c.sessionID, c.ownerKey), c.want);
  }
}

// The road's routing trims the session id; the route-params endpoint's twin keeps it as passed.
TEST(OptionalSessionRouting, TheTwinsDifferOnlyInTheSessionIdsBlanks) {
  struct Case {
    std::string_view name;
    const char* params;  // JSON, or nullptr for no parameter map
    std::string_view sessionID, ownerKey;
    const char* road;      // withOptionalSessionRouting
    const char* endpoint;  // WithOptionalSessionRouting
  };
  // In "blanks around both", the session " s\t" becomes "s" on the road but stays " s\t" at the
  // endpoint, while "  k " trims to "k" in both. Ids that trim to nothing write nothing, so values
  // already in the map survive.
  const Case cases[] = {
      {"plain", R"({"a":1})", "s", "k", R"({"a":1,"ownerKey":"k","sessionId":"s"})",
       R"({"a":1,"ownerKey":"k","sessionId":"s"})"},
      {"blanks around both", R"({})", " s\t", "  k ", R"({"ownerKey":"k","sessionId":"s"})",
       R"({"ownerKey":"k","sessionId":" s\t"})"},
      {"blank ids leave the map alone", R"({"sessionId":"x","ownerKey":"y"})", "  ", "",
       R"({"ownerKey":"y","sessionId":"x"})", R"({"ownerKey":"y","sessionId":"x"})"},
      {"values replaced", R"({"sessionId":"x","ownerKey":"y"})", "s", "k",
       R"({"ownerKey":"k","sessionId":"s"})", R"({"ownerKey":"k","sessionId":"s"})"},
      {"absent map", nullptr, "s", "", R"({"sessionId":"s"})", R"({"sessionId":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null Json stands for an absent map, which both variants turn into an object holding only
    // what they add.
    const Json params = c.params ? Json::parse(c.params) : Json();
    EXPECT_EQ(withOptionalSessionRouting(params, c.sessionID, c.ownerKey), Json::parse(c.road));
    EXPECT_EQ(WithOptionalSessionRouting(params, c.sessionID, c.ownerKey), Json::parse(c.endpoint));
  }
}

TEST(BuildRoutedParams, RoutesToCurrentSlot) {
  BridgeManagedSlotState state;
  // Slot "s-zero" has tab 0 and window 5, and tab 0 counts as no tab, so neither id is added.
  // "s-work" has tab 12 and window 0, and window 0 is still added.
  state.RememberSlot("s-zero", "zero", 0, 5, 0, "");
  state.RememberSlot("s-work", "work", 12, 0, 0, "");
  state.RememberSlot("s-full", "full", 12, 34, 7, "");
  // Owner key "k" looks up this slot, so a slot kept under a session id equal to the trimmed owner
  // key wins over the caller's own session "s-full".
  state.RememberSlot("k", "owned", 99, 98, 0, "");  // recorded under a session id equal to an owner key

  struct Case {
    std::string_view name;
    const char* params;  // JSON, or nullptr for no parameter map
    std::string_view sessionID, ownerKey;
    const char* want;
  };
  // A non-blank owner key decides the slot with no fallback: "other" routes nowhere even though
  // s-full has a slot. Keys already present are kept, even null ones, except sessionId, which the
  // trimmed id replaces.
  const Case cases[] = {
      {"slot without tab adds nothing", R"({"a":1})", "s-zero", "", R"({"a":1,"sessionId":"s-zero"})"},
      {"window id 0 is still added", R"({})", "s-work", "",
       R"({"sessionId":"s-work","tabId":12,"windowId":0})"},
      {"both ids", R"({})", "s-full", "", R"({"sessionId":"s-full","tabId":12,"windowId":34})"},
      {"present tabId kept even null", R"({"tabId":null})", "s-full", "",
       R"({"sessionId":"s-full","tabId":null,"windowId":34})"},
      {"present windowId kept", R"({"windowId":"w"})", "s-full", "",
       R"({"sessionId":"s-full","tabId":12,"windowId":"w"})"},
      {"owner key with blanks routes trimmed", R"({})", "s-full", "  k ",
       R"({"ownerKey":"k","sessionId":"s-full","tabId":99,"windowId":98})"},
      {"unknown owner key is not routed", R"({})", "s-full", "other",
       R"({"ownerKey":"other","sessionId":"s-full"})"},
      {"blank owner key adds nothing", R"({})", "s-full", "  ",
       R"({"sessionId":"s-full","tabId":12,"windowId":34})"},
      {"absent map counts as empty", nullptr, "s-zero", "", R"({"sessionId":"s-zero"})"},
      {"prepared sessionId replaced by trimmed id", R"({"sessionId":" s-work "})", " s-work ", "",
       R"({"sessionId":"s-work","tabId":12,"windowId":0})"},
      {"no session and no owner", R"({"sessionId":""})", " ", "", R"({"sessionId":""})"},
      {"unknown session", R"({})", "s-none", "", R"({"sessionId":"s-none"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json params = c.params ? Json::parse(c.params) : Json();
    // The copy lets the test show that the call returns a new map and leaves the caller's map
    // equal to what it was.
    const Json before = params;
    EXPECT_EQ(buildRoutedParams(params, c.sessionID, &state, c.ownerKey), Json::parse(c.want));
    EXPECT_EQ(params, before);
  }
}

TEST(BuildRoutedParams, IdsAreIntegersAndNoStateRoutesNowhere) {
  BridgeManagedSlotState state;
  state.RememberSlot("s", "work", 12, 3, 0, "");
  Json routed = buildRoutedParams(Json::object(), "s", &state, "");
  EXPECT_TRUE(routed["tabId"].is_number_integer());
  EXPECT_TRUE(routed["windowId"].is_number_integer());

  // Without a state nothing is looked up, so only the two ids are stamped.
  EXPECT_EQ(buildRoutedParams(Json::object(), "s", nullptr, "k"),
            Json::parse(R"({"ownerKey":"k","sessionId":"s"})"));
}

}  // namespace
}  // namespace corvane::bridge
