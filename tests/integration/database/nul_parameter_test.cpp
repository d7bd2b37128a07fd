// Text that PostgreSQL cannot hold: a parameter with a NUL byte.

#include <gtest/gtest.h>

#include <string>

#include "database/pg/pool.h"
#include "support/test_database.h"

namespace orlane::database::pg {
namespace {

using orlane::testing::RunCoroutine;
using orlane::testing::TestDatabase;

// libpq reads text parameters up to their first NUL byte: sent as they are, "abc\0def" would be
// stored or compared as "abc". Such a statement fails instead, and the connection goes on.
TEST(NulParameterTest, StatementWithANulByteFailsInsteadOfUsingTheTextBeforeIt) {
  boost::asio::io_context io;
  TestDatabase db;
  auto pool = Pool::Create(io.get_executor(), PoolOptions{db.ConnectionString(), 1});
  ASSERT_TRUE(pool);
  auto run = [&](auto coroutine) { return RunCoroutine(io, std::move(coroutine)); };
  ASSERT_TRUE(run((*pool)->Query("create table named (name text primary key)")));
  ASSERT_TRUE(run((*pool)->Query("insert into named values ('victim')")));

  const std::string withNul("victim\0-other", 13);
  const char* kRefused = "invalid byte sequence for encoding \"UTF8\": 0x00";
  auto inserted = run((*pool)->Query("insert into named values ($1) on conflict (name) do update set name = 'taken'",
                                     withNul));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().Message(), kRefused);
  auto compared = run((*pool)->Query("select count(*) as n from named where name = $1", withNul));
  ASSERT_FALSE(compared);
  EXPECT_EQ(compared.error().Message(), kRefused);

  auto names = run((*pool)->Query("select name from named"));
  ASSERT_TRUE(names) << names.error().Message();
  ASSERT_EQ(names->RowCount(), 1);
  EXPECT_EQ((*names)[0].Text("name"), "victim");
}

}  // namespace
}  // namespace orlane::database::pg
