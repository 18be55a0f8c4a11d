// Lands with the report module.
