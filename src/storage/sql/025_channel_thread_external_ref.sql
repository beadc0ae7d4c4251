-- The conversation's own reference on the external platform, next to its hash.
ALTER TABLE channel_thread_bindings ADD COLUMN external_conversation_ref TEXT NOT NULL DEFAULT '';
