#pragma once
// What a write into blocks a file already has costs: on most file systems nothing, as the block is
// written where it is; where blocks are copied when written (btrfs, or a block shared with a cloned
// copy or a snapshot) a new block, which a full disk cannot give. A file that must take writes on a
// full disk (a reserve of blocks, a mapped index) is asked to be written in place while it is empty.

// Whether a write into the file's blocks may need new ones: on btrfs every write into a file without
// the no-copy flag does; anywhere, a write into a block shared with another file. A file whose file
// system cannot be told is taken to copy.
bool writesCopyBlocks(int descriptor);

// Asks that the file's blocks be written in place from now on; the flag takes only on an empty file,
// and file systems that write in place anyway have no such flag.
void askToWriteInPlace(int descriptor);
