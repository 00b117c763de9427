// The one source of a donor of precompiled headers (see cmake/Orvale.cmake): the headers are
// compiled from the target's own list, this file only gives the target something to build.
