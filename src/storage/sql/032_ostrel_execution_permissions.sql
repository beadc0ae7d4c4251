-- Permission mode and front-end message ids of legacy executions.
ALTER TABLE ostrel_executions ADD COLUMN permission_mode TEXT NOT NULL DEFAULT 'full_access';
ALTER TABLE ostrel_executions ADD COLUMN client_assistant_message_id TEXT;
ALTER TABLE ostrel_executions ADD COLUMN client_user_message_id TEXT;
