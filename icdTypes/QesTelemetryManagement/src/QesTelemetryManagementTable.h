#pragma once
// The telemetry-management interface as a table: its two operations. The client stubs,
// the dispatcher and the adapter are expanded from these rows.
//
// OP0(n, name, wireName) / OP1(n, name, wireName, arg, wireArg):
//   n: operation number = union field number in the call and in the return;
//   name / wireName: the operation and its generated union accessor (the protocol-buffer
//   compiler lower-cases field names);
//   arg / wireArg: the argument, a list of strings, and the generated accessor of its
//   _In field.
// Every operation returns nothing and declares qor::error::icd::QesSerializableException,
// carried in field 2 of its _Out record (accessor exqesserializableexception).
#define TOV_TM_OPERATIONS(OP0, OP1)                                                      \
    OP1(1, refreshConfigurations, refreshconfigurations, dataCaptureIds, datacaptureids) \
    OP0(2, refreshAllConfigurations, refreshallconfigurations)

// The interface's 32-bit type hash, sent with every request and checked by the server.
#define TOV_TM_INTERFACE_TYPE_HASH 0x60B3194Cu
