#pragma once

#include <string>

#include "msgpack/jsonl_writer.h"

// What printing a payload's MessagePack value keeps from one record to the
// next, so that once grown a record costs no allocation: the JSON Lines
// writer's scratch space and the line. The record loop owns one for its run
// and lends it to print_json() and print_jsonl().
struct Render_state {
    Msgpack::Jsonl_writer writer;
    std::string line;
};
