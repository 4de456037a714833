"""The simulated multiplexer and phone that the device tests run against.

Python-only on purpose: it is an independent peer for our C++ device link,
so it shares no code with it. Modules:

- wire: multiplexer packets, length-framed property lists, exact reads.
- pairing: pairing records made per run, and the phone's TLS contexts.
- config: the test's JSON description of phones and scripted faults.
- recorder: the JSON-lines log of every request the sim received.
- device: one simulated phone (identity, pairing, ports, started services).
- mux: the multiplexer service on a Unix (or TCP) socket.
- lockdown: the phone's lockdown service on port 62078.
- services: the registry of services lockdown can start.
- server: wires it all together and runs the control channel.
"""
