-- The platform's id of a message once it was sent.
ALTER TABLE channel_outbox ADD COLUMN external_message_id TEXT;
