#pragma once

// Image lists written back out: a part of a list (one shard of N, or the
// tags a run would change) as an images.yaml of its own, with the same
// target and records and every text double-quoted, so that the run decodes
// exactly the records it was given ("1.20" stays 1.20).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "list/image_list.h"

namespace republish {

// A YAML double-quoted scalar holding exactly text: '"' and '\' escaped,
// control bytes and DEL as \xNN or their short escapes, other bytes as they
// are.
std::string quotedScalar(std::string_view text);

// The list as images.yaml text: "target", then each image that has a tag
// ("from" only when not empty) with its tags and platforms.
std::string emitList(const Config& config);

// Which of `parts` parts (counted from 0) a tag belongs to: a hash of
// "name:tag", so that the part of a tag depends on nothing else in the list
// and adding a tag moves no other.
std::size_t shardOf(std::string_view name, std::string_view tag, std::size_t parts);

// "K/N" with 1 <= K <= N <= 1000000; *part is K counted from 0.
bool parseShard(std::string_view text, std::size_t* part, std::size_t* parts);

// The tags for which keep(image, tag) holds, with their records and places,
// in the list's order; an image keeps its place entry only with a tag.
using KeepTag = std::function<bool(std::size_t image, std::size_t tag)>;
void selectTags(const Config& config, const ConfigMarks& marks, const KeepTag& keep,
                Config* selected, ConfigMarks* selectedMarks);

// The `parts` parts of the list as one line of JSON, an array with an object
// a part: [{"part":1,"parts":4,"shard":"1/4","tags":15},...], "tags" being
// how many of the list's tags shardOf puts in it (0 for an empty part).
std::string partsDocument(const Config& config, std::size_t parts);

// The tags of part `part` (from 0) of `parts`, as shardOf places them.
void selectShard(const Config& config, const ConfigMarks& marks, std::size_t part,
                 std::size_t parts, Config* selected, ConfigMarks* selectedMarks);

}  // namespace republish
