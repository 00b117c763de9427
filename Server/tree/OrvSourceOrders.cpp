// The orders in which the build visits rows. Together with the sibling disambiguation they
// decide which of two clashing siblings keeps its name, so they depend only on the rows: an
// absent date is the earliest date, ties fall to the id, and stable sorts keep the delivery
// order of rows whose keys are all equal.
#include "Server/tree/OrvSource.h"

namespace {

// a before b: earlier createdAt (absent first), then the smaller id (compared by bytes).
template <class Row>
bool datedRowOrder(const Row& a, const Row& b) {
    if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;  // nullopt sorts first
    return a.id < b.id;
}

}  // namespace

bool OrvSource::itemOrder(const OrvItem& a, const OrvItem& b) { return datedRowOrder(a, b); }
bool OrvSource::folderOrder(const OrvFolder& a, const OrvFolder& b) { return datedRowOrder(a, b); }
bool OrvSource::fileOrder(const OrvFile& a, const OrvFile& b) { return datedRowOrder(a, b); }
bool OrvSource::documentOrder(const OrvDoc& a, const OrvDoc& b) { return datedRowOrder(a, b); }

bool OrvSource::versionOrder(const OrvVersion& a, const OrvVersion& b) {
    const std::int64_t na = a.number.value_or(0);
    const std::int64_t nb = b.number.value_or(0);
    if (na != nb) return na < nb;
    return a.createdAt < b.createdAt;
}
