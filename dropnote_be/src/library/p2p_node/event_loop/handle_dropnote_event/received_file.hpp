// Where a received file goes. Its data is written to a temporary file of ours in the output
// directory (created exclusively, relative to a handle on that directory, never following a
// symbolic link) and takes its final name only once it is complete and synced: an interrupted
// transfer never leaves a partial file under a real name. The final name is the announced name
// reduced to its last path component, or one of up to 100 numbered alternatives when it is
// taken or is a name the node keeps for itself in that directory (its database and SQLite's
// companion files, args.txt, our temporaries); a file is never replaced. Temporaries that are
// not published are removed when their transfer goes, and at start-up. A few files are made
// ahead without a name (SpareTemporaries) and named as temporaries by the next first chunks.
//
// A sender that never saw the answer to its final chunk (this node stopped after the file took
// its name) sends the whole file again under a new transfer uuid. So before publishing, when its
// name is taken, the complete temporary is compared with the regular files of its size under its
// name and its alternatives. (With the name free nothing is compared: an earlier copy would have
// taken it, unless it was freed since, which costs a second copy.) One that the sender's record
// for this dropnote and name points to means the file is already here (nothing is stored, the chunk is accepted); one that no record points to
// is the earlier copy whose record the stop prevented, and it gets the record. Anything else, a
// failed lookup or comparison included, publishes a new copy. The records are asked for only
// when a file of that size is there; the search, the publishing and the record run under one
// lock per family of names, so that two transfers never take each other's file for an earlier
// copy. The search is made ahead, when the transfer starts, and taken under the lock only if
// this node published or removed nothing of that family since; a file that someone else puts
// there within that time is not looked for (a new copy is published beside it).
//
// Once the temporary has its final name, the directory's sync and the record's commit run at the
// same time, and the file is answered as received only when both are done. A crash between them
// leaves either the file under its name without a record (the earlier copy above, adopted when
// the sender sends it again) or, when the machine itself went down, a record whose file never
// took its name (the temporary, synced, is removed at start-up; the file sent again is published
// and recorded anew under the name its first record holds). Either way no partial file has a
// final name and there is one copy. A directory that cannot be synced leaves the recorded file
// in place unanswered.
//
// A received file: temporary (being written) -> complete (synced) -> published (final name)
// -> recorded; or complete -> removed, its earlier copy kept (and recorded if it was not);
// or temporary -> removed (refused, failed, abandoned).
#pragma once

#include "library/p2p_node/event_loop/handle_dropnote_event/earlier_copy.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/file_writer.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/output_directory.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/received_name.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/spare_temporaries.hpp"
