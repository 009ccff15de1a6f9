// Short transactions on one-shot connections (see rt/sqlite.hpp): stores that
// open a connection per operation spend most of each operation on file
// locking and journal housekeeping, not on their statements. Two measures cut
// that cost without changing what is durable or visible:
//
// 1. One lock round per operation. Preparing the first statement of a fresh
//    connection loads the schema under a lock of its own, and running it takes
//    the lock again (with a second hot-journal check). Opening the transaction
//    first (BEGIN IMMEDIATE for a writer, BEGIN plus a header read for a
//    reader) makes the schema load and the statement share one lock.
//
// 2. The rollback journal file is kept between transactions (journal_mode
//    PERSIST) instead of being created, directory-synced and unlinked at every
//    commit. Durability is unchanged: with the default synchronous setting the
//    journal and the database are synced exactly as before, and the commit is
//    on disk when COMMIT returns; the journal is invalidated by zeroing its
//    header, which is synced too. The mode is per connection (nothing is
//    stored in the database) and interoperates with connections that use
//    DELETE or TRUNCATE. A database in WAL mode is left in WAL mode.
//
// Usage (one object per operation; leaving the scope without commit() rolls
// back and closes):
//     OneShot op(path, OneShot::Write, 5.0);
//     { Statement st = op.prepare("UPDATE ..."); st.bind(...); st.run(); }
//     op.commit();
#pragma once

#include "rt/sqlite.hpp"

namespace talvex::rt::sqlite {

// Within a write transaction opened with BEGIN IMMEDIATE, before any write.
inline void keep_journal(Connection &conn) {
    bool rollback_delete;
    {
        Statement mode = conn.prepare("PRAGMA journal_mode");
        rollback_delete = mode.step() && mode.column_text(0) == "delete";
    }
    if (rollback_delete) conn.exec("PRAGMA journal_mode=PERSIST");
}

// Within a deferred transaction: take the shared lock now (reads only the
// database header, not the schema).
inline void lock_for_read(Connection &conn) { conn.exec("PRAGMA schema_version"); }

// A connection opened for one operation with its transaction already begun
// (and its lock taken). The connection belongs to the calling thread only.
class OneShot {
  public:
    enum Kind { Read, Write };
    OneShot(const std::string &path, Kind kind, double timeout_seconds = Connection::kDefaultTimeout)
        : conn_(path, timeout_seconds, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX),
          tx_(conn_, kind == Write ? Transaction::Immediate : Transaction::Deferred) {
        if (kind == Write) keep_journal(conn_);
        else lock_for_read(conn_);
    }
    Statement prepare(std::string_view sql) { return conn_.prepare(sql); }
    Connection &connection() { return conn_; }
    // Finalise every statement of the operation before committing.
    void commit() { tx_.commit(); }

  private:
    Connection conn_;
    Transaction tx_;
};

}  // namespace talvex::rt::sqlite
