// An object that grows takes its members along: a large list in it is never copied, and the
// members keep their keys, values and order.
#include <gtest/gtest.h>

#include <string>

#include "platform/json.h"

namespace priceloom {
namespace {

TEST(JsonMembers, AGrowingObjectMovesItsMembersInsteadOfCopyingThem) {
  Json object = Json::object();
  object["a key longer than fifteen bytes"] = "first";
  object["rows"] = Json::array();
  for (int i = 0; i < 1000; ++i) object["rows"].push_back("row " + std::to_string(i) + " of a long list");
  const Json* first_row = &object["rows"][0];
  const std::string* first_text = &object["rows"][0].get_ref<const std::string&>();
  // members added one by one (and a room made at once) grow the object many times
  for (int i = 0; i < 200; ++i) object["member " + std::to_string(i)] = i;
  object.get_ref<Json::object_t&>().reserve(1000);
  EXPECT_EQ(&object["rows"][0], first_row);
  EXPECT_EQ(&object["rows"][0].get_ref<const std::string&>(), first_text);

  ASSERT_EQ(object.size(), 202u);
  auto it = object.begin();
  EXPECT_EQ(it.key(), "a key longer than fifteen bytes");
  EXPECT_EQ(it.value(), "first");
  EXPECT_EQ((++it).key(), "rows");
  EXPECT_EQ(it.value().size(), 1000u);
  EXPECT_EQ((++it).key(), "member 0");
  EXPECT_EQ(object.back(), 199);

  // copies, erasures and the text stay as they were
  Json copy = object;
  EXPECT_EQ(copy, object);
  copy.erase("rows");
  EXPECT_EQ(copy.size(), 201u);
  EXPECT_EQ(object["rows"].size(), 1000u);
  EXPECT_EQ(Json::parse(object.dump()), object);
  EXPECT_EQ(object.dump().substr(0, 44), R"({"a key longer than fifteen bytes":"first",")");
}

}  // namespace
}  // namespace priceloom
