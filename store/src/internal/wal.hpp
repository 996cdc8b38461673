// What the write-ahead log's own bytes tell about commits that SQLite's
// recovery would silently drop.
//
// The WAL is a 32-byte header (magic, format, page size, checkpoint
// sequence, salt-1, salt-2, checksum of the first 24 bytes) and frames of a
// 24-byte header (page number, database size in pages for a commit frame
// else 0, the two salts, a cumulative checksum) and one page each. Recovery
// takes frames in order while their salts are the header's and the checksum
// chain holds, and keeps everything up to the last commit frame so taken: a
// changed byte anywhere makes it end there, and every later commit is lost
// without a word.
//
// With synchronous=FULL a transaction's frames are synced before the next
// transaction writes any (and a new header before the first frame after
// it), so a power loss can tear only the last transaction. A transaction
// that is complete beyond the point where recovery ends (a commit frame with
// the header's salts, followed by frames that continue the checksum chain
// from that frame's own checksum up to a further commit frame) was written
// after everything before it had been synced: the break before it is damage,
// not a torn tail. Leftovers cannot pose as one: frames of an older WAL
// generation carry other salts, and frames of a transaction torn and later
// overwritten do not continue a chain from a commit frame written after
// them.
//
// Not told apart: damage within the last transaction (its commit frame
// included), or in the header of a WAL that holds one transaction, which
// looks exactly like a power loss while it was written; and damage to the
// header's salts, which are what names the current frames.
// The store's generation (Options::min_generation) covers these.
#pragma once

#include <cstdint>

#include "quenzel_core/bytes.hpp"

namespace quenzel_core::store::internal {

/// True when `wal` holds a committed transaction past the end of what
/// recovery keeps, for a database of `page_size`-byte pages.
[[nodiscard]] bool wal_drops_commits(ByteView wal, std::uint32_t page_size) noexcept;

}  // namespace quenzel_core::store::internal
