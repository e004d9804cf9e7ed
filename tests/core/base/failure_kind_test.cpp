#include "core/base/failure_kind.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/base/error.hpp"

namespace tavro {
namespace {

TEST(FailureKind, NamesAreTheOnesThePageReads) {
  const std::pair<FailureKind, const char*> cases[] = {
      {FailureKind::other, "other"},
      {FailureKind::cancelled, "cancelled"},
      {FailureKind::no_space, "no_space"},
      {FailureKind::not_paired, "not_paired"},
      {FailureKind::refused, "refused"},
      {FailureKind::unreachable, "unreachable"},
      {FailureKind::timed_out, "timed_out"},
      {FailureKind::connection_lost, "connection_lost"},
      {FailureKind::unconfirmed, "unconfirmed"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(failure_kind_name(kind), name);
}

TEST(FailureKind, ARefusalCountsByItsCode) {
  const std::pair<ErrorCode, FailureKind> cases[] = {
      {ErrorCode::NotPaired, FailureKind::not_paired}, {ErrorCode::InvalidPairingSecret, FailureKind::refused},
      {ErrorCode::TooLarge, FailureKind::refused},     {ErrorCode::InvalidName, FailureKind::refused},
      {ErrorCode::HashMismatch, FailureKind::refused}, {ErrorCode::Cancelled, FailureKind::cancelled},
      {ErrorCode::StorageError, FailureKind::refused}, {ErrorCode::BadRequest, FailureKind::refused},
  };
  for (const auto& [code, kind] : cases) {
    SCOPED_TRACE(error_code_name(code));
    EXPECT_EQ(fail(code).error().failure_kind(), kind);
    EXPECT_EQ(fail(code).error().wrapped("sending a.txt").failure_kind(), kind);
  }
}

TEST(FailureKind, TheOutermostLinkWithAKindOrACodeDecides) {
  const Error plain{"No such file", nullptr, std::nullopt};
  const Error lost = fail(FailureKind::connection_lost, "connection lost after 5 of 9 bytes").error();
  const Error no_room{"receiver could not store the file", std::make_shared<const Error>(plain),
                      ErrorCode::StorageError, FailureKind::no_space};
  struct Case {
    const char* name;
    Error error;
    FailureKind kind;
  };
  const Case cases[] = {
      {"no kind anywhere", plain.wrapped("cannot open x"), FailureKind::other},
      {"a kind under context", lost.wrapped("receiving a.txt"), FailureKind::connection_lost},
      {"an outer kind over an inner one", lost.wrapped("late").wrapped("x"), FailureKind::connection_lost},
      {"a link's own kind over its code", no_room, FailureKind::no_space},
      {"a code over the kinds beneath it",
       Error{"transfer was cancelled", std::make_shared<const Error>(lost), ErrorCode::Cancelled},
       FailureKind::cancelled},
      {"a kind over the code beneath it",
       Error{"peer did not answer", std::make_shared<const Error>(fail(ErrorCode::NotPaired).error()), std::nullopt,
             FailureKind::timed_out},
       FailureKind::timed_out},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.failure_kind(), c.kind) << c.name;
  // The kind changes nothing of what the user reads.
  EXPECT_EQ(lost.wrapped("receiving a.txt").text(), "receiving a.txt: connection lost after 5 of 9 bytes");
  EXPECT_EQ(no_room.text(), "receiver could not store the file");
}

}  // namespace
}  // namespace tavro
