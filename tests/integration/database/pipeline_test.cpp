// Statements sent together in one round trip inside a transaction.

#include <gtest/gtest.h>

#include "database/pg/pool.h"
#include "support/test_database.h"

namespace orlane::database::pg {
namespace {

using orlane::testing::DatabaseTest;

// Gives each test an empty table with a unique id, whose constraint supplies the failure in the
// middle of a pipeline.
class PipelineTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the table and the pool below need its database.
    DatabaseTest::SetUp();
    Sql("create table p (id int constraint p_id_key unique, label text)");
    // One connection: whatever a pipeline leaves behind, the next statement meets it.
    pool_ = *Pool::Create(io_.get_executor(), PoolOptions{db_.ConnectionString(), 1});
  }
  // Goes through the pool, so it needs the single connection: a test calls it only once its
  // transaction has ended.
  std::int64_t Count() {
    auto result = Run(pool_->Query("select count(*) as n from p"));
    return *(*result)[0].Get<std::int64_t>("n");
  }
};

TEST_F(PipelineTest, RunsEveryStatementInOrderAndKeepsEachResult) {
  auto transaction = Run(pool_->Begin());
  ASSERT_TRUE(transaction);
  std::vector<Statement> statements = {
      MakeStatement("insert into p values ($1, $2)", 1, "one"),
      MakeStatement("insert into p select $1, label || ' again' from p where id = 1", 2),
      MakeStatement("select label from p order by id"),
  };
  auto results = Run(transaction->Pipeline(std::move(statements)));
  ASSERT_TRUE(results) << results.error().Message();
  ASSERT_EQ(results->size(), 3u);
  // Results stand in the order of the statements, and each must be checked on its own.
  EXPECT_EQ((*results)[0]->AffectedRows(), 1);
  EXPECT_EQ((*results)[1]->AffectedRows(), 1);
  ASSERT_TRUE((*results)[2]);
  ASSERT_EQ((*results)[2]->RowCount(), 2);
  EXPECT_EQ(*(*(*results)[2])[1].Get<std::string>("label"), "one again");
  // Nothing is visible outside before the commit (checked on a connection of its own, since the
  // pool's only connection is the transaction's); the transaction goes on after the pipeline.
  EXPECT_NO_THROW(Sql("do $$ begin if exists (select from p) then raise exception 'rows visible'; end if; end $$"));
  ASSERT_TRUE(Run(transaction->Query("insert into p values ($1, $2)", 3, "three")));
  ASSERT_TRUE(Run(transaction->Commit()));
  EXPECT_EQ(Count(), 3);
}

TEST_F(PipelineTest, StatementsAfterAFailureAreSkippedAndTheConnectionStaysUsable) {
  // Stored outside the transaction, so this row survives the rollback and makes the second insert
  // below collide.
  Sql("insert into p values (1, 'kept')");
  {
    auto transaction = Run(pool_->Begin());
    ASSERT_TRUE(transaction);
    std::vector<Statement> statements = {
        MakeStatement("insert into p values ($1, $2)", 2, "two"),
        MakeStatement("insert into p values ($1, $2)", 1, "duplicate"),
        MakeStatement("insert into p values ($1, $2)", 3, "three"),
    };
    auto results = Run(transaction->Pipeline(std::move(statements)));
    // The pipeline as a whole succeeds although a statement failed; the outer result does not
    // stand for the inner ones.
    ASSERT_TRUE(results) << results.error().Message();
    ASSERT_EQ(results->size(), 3u);
    EXPECT_TRUE((*results)[0]);
    ASSERT_FALSE((*results)[1]);
    EXPECT_EQ((*results)[1].error().Message(),
              "ERROR: duplicate key value violates unique constraint \"p_id_key\" (SQLSTATE 23505)");
    // The third insert would be valid by itself, yet it is skipped and gets its own error,
    // distinct from the server's.
    ASSERT_FALSE((*results)[2]);
    EXPECT_EQ((*results)[2].error().Message(), ErrSkippedInPipeline().Message());
    // The failure has aborted the transaction, so the commit fails and id 2 is undone too, leaving
    // a count of 1.
    EXPECT_FALSE(Run(transaction->Commit()));
  }
  EXPECT_EQ(Count(), 1);
  // Shows that the connection is back in step: a leftover pipeline result would disturb this
  // answer of 41 + 1.
  auto later = Run(pool_->Query("select $1::int + 1 as n", 41));
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(*(*later)[0].Get<std::int64_t>("n"), 42);
}

}  // namespace
}  // namespace orlane::database::pg
