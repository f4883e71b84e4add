// Making renames and links durable: the sync of the directory that holds
// them, and the bookkeeping that lets a run sync its one directory once
// for all the changes it made there.
//
// A rename is only on disk once its directory is; a run that ends (or
// fails) part-way first makes durable what it did.
#pragma once

namespace peldron {

// Makes the directory holding `path` (the current one for a bare name)
// durable after a rename or link in it. Returns 0 or an errno value.
int syncDirectoryOf(const char* path);

// Remembers that the current directory holds a rename or link that is not
// durable yet. The first note opens the directory and holds it open; later
// ones add nothing, since every name a run gives is in the one directory it
// works in, so one sync makes all of them durable however the run moves on.
// Returns 0, or the errno of an open that failed (nothing is noted then).
int noteDirectoryChange();
// Makes the noted changes durable: one sync of their directory, nothing
// when none is noted. Returns 0 or an errno value; either way nothing is
// noted afterwards.
int syncNotedChanges();

}  // namespace peldron
