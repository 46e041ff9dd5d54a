// Every member of the templates compiles for both test types, keyless and keyed.
#include "TestEntities.h"
#include "tov/ps/queue/MapMrvSubscriber.h"
#include "tov/ps/queue/QueuedSubscriber.h"

// Ordinary use of a class template compiles only the member functions that are called. An explicit
// instantiation also generates the non-template members that no test calls, so a type error in one
// stops the build here.
template class qor::tov::ps::queue::detail::QueuedSubscriberImpl<queue_test::Sample, queue_test::SampleImpl>;
template class qor::tov::ps::queue::detail::QueuedSubscriberImpl<queue_test::Keyed, queue_test::KeyedImpl>;
template class qor::tov::ps::queue::QueuedSubscriber<queue_test::Sample, queue_test::SampleImpl>;
template class qor::tov::ps::queue::QueuedSubscriber<queue_test::Keyed, queue_test::KeyedImpl>;
template class qor::tov::ps::queue::MapMrvSubscriber<queue_test::Sample, queue_test::SampleImpl>;
template class qor::tov::ps::queue::MapMrvSubscriber<queue_test::Keyed, queue_test::KeyedImpl>;
