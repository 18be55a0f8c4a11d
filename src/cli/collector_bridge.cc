// Lands with the collector bridge.
