// Status and StatusOr: the code travels with the error, and no error ever reads as OK.
#include "util/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace util {
namespace {

TEST(StatusTest, ErrorsKeepTheirCodeAndNeverReadAsOk) {
  EXPECT_EQ(Status::OK().code(), Code::kOk);
  EXPECT_EQ(Status::Error("x").code(), Code::kUnknown);
  Status st = Status::Error(Code::kTimeout, "slow");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.code(), Code::kTimeout);
  EXPECT_EQ(st.message(), "slow");
  EXPECT_FALSE(Status::Error(Code::kOk, "no").ok());
}

TEST(StatusOrTest, HoldsAValueOrTheError) {
  StatusOr<std::unique_ptr<int>> value = std::make_unique<int>(7);
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value.status().ok());
  EXPECT_EQ(**value, 7);
  std::unique_ptr<int> taken = std::move(value).value();
  EXPECT_EQ(*taken, 7);

  StatusOr<std::string> error = Status::Error(Code::kNotFound, "gone");
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(error.status().code(), Code::kNotFound);

  // An OK status carries no value, so it cannot stand for one.
  StatusOr<std::string> empty = Status::OK();
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().code(), Code::kUnknown);
}

}  // namespace
}  // namespace util
